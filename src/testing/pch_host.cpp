// Builds the precompiled header (GoogleTest and the headers common to the project) that
// every test program reuses; it has nothing else to do.
int main() { return 0; }
