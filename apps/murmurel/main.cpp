// Murmurel: hold a key, speak, let go, and the text is pasted where you type.

#include "murmurel_app.h"

int main(int argc, char** argv) { return murmurel::runMurmurel(argc, argv, {}); }
