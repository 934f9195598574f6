// Captures what a test writes to descriptor 1 (or another), for the code
// that writes there directly (cli/standard_output.h) or through stdio.
#pragma once

#include <unistd.h>

#include <string>

// Points descriptor `target` (1 unless told) at a fresh temporary file (or
// at `path`, opened for writing) for the life of the object, and gives the
// original back after; what stdio holds for it is flushed on both ways.
class captured_stdout {
  public:
    explicit captured_stdout(const char *path = nullptr, int target = STDOUT_FILENO);
    ~captured_stdout();
    captured_stdout(const captured_stdout &) = delete;
    captured_stdout &operator=(const captured_stdout &) = delete;

    // False when descriptor 1 could not be redirected.
    bool redirected() const { return redirected_; }

    // Everything written to the temporary file so far.
    std::string text() const;

    // Gives descriptor 1 back now (before the test's own output).
    void restore();

  private:
    int target_ = STDOUT_FILENO;
    int saved_ = -1;
    int fd_ = -1;
    bool redirected_ = false;
};
