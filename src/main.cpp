// Start-up and shutdown of the program; the subsystems live in tamblewick_core.
int main() { return 0; }
