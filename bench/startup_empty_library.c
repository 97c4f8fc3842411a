/* The floor of linking any shared library: one with just the accessor the
 * probe calls, doing nothing. qorn_startup_bench sets libqorn.so's start-up
 * beside it, to show what is the library's own and what any shared object
 * costs a process (its open, maps and relocation). */
int qorn_shm_get_picture_type(void);

__attribute__((visibility("default"))) int qorn_shm_get_picture_type(void) { return 0; }
