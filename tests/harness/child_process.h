// A helper program of a test as a child with its standard input and output on pipes. When the object goes, its
// input is closed, which ends the tests' own helper programs, and it is reaped; one that lingers is killed.
//
//     Child peer;
//     ASSERT_TRUE(peer.spawn({"setpriv", "--reuid=65534", "--", program, bus.address()}));
//     std::string name;
//     ASSERT_TRUE(peer.read_line(name, 10000));
#pragma once

#include <string>
#include <vector>

#include <glib.h>

class Child
{
  public:
    Child() = default;
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Starts argv (found on PATH); false, with a test failure added, when it cannot be started.
    bool spawn(const std::vector<std::string> &argv);
    // The next line of its output, without the newline; false at its end or when the deadline passed (a limit of 0
    // takes only what is already there).
    bool read_line(std::string &line, guint limit_ms);
    // Waits for its exit, iterating the default main context; false when the deadline passed.
    bool wait(guint limit_ms);
    // The wait status, once wait() returned true.
    int status() const { return status_; }

  private:
    GPid pid_ = 0;
    int in_ = -1, out_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::string buffered_;
};
