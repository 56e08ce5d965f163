// Builds the precompiled GoogleTest header that every test program reuses; it has
// nothing else to do.
int main() { return 0; }
