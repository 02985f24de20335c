// Loads what the program loads and does nothing; the open-source list is read from its ldd.
int main() { return 0; }
