// Placeholder until the parent link lands.
int main() { return 0; }
