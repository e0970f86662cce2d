// A tiny library for the dynamic-library tests.
extern "C" int kova_test_answer() { return 42; }
