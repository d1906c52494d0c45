/* The floor of any process: a C program that does nothing. */
int main(void) { return 0; }
