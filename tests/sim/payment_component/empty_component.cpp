// A component library without the operations the terminals look for.
extern "C" int ComponentVersion() { return 1; }
