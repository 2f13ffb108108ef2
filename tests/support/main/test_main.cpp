// The main function of every test binary. It runs the tests like GoogleTest's
// own main, then ends the process without running static destructors.
//
// The asynchronous runtime is never torn down: its workers, and the gRPC
// threads of the fake servers, may still be finishing abandoned work when the
// last test returns. An ordinary exit would destroy static objects (of the C++
// library, of gRPC, of Abseil) under those threads. Tests check what the code
// does while it runs, so the binary leaves at once, after the leak check that
// the sanitizer build would otherwise run at exit. It leaves through
// quick_exit, so test support that owns outside resources (a database
// server, temporary directories) can release them with at_quick_exit.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
  // Reports leaks and makes the exit status non-zero when there are any.
  if (__lsan_do_recoverable_leak_check() != 0 && rc == 0) rc = 1;
#endif
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::quick_exit(rc);
}
