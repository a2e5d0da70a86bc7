// A shared library that is no driver module: it lacks ops_configure.
extern "C" __attribute__((visibility("default"))) int not_a_driver(void)
{
    return 42;
}
