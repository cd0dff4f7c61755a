int Load(void* in, void* out) { return 0; }
