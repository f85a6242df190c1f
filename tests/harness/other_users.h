// Running a test's programs as other users, and giving a process a user or group the system does not have.
//
// A process sees a user or group database of the test's own when it runs under mount_namespace_prefix with a copy
// made by write_database_copy bound over /etc/passwd or /etc/group: the namespace ends with that process, and the
// real files are never written.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

// Copies the program at `source` into `dir` (which every user can reach, as the build tree may not be) with mode
// 0755; its new path, or "" with a test failure added.
std::string copy_program_for_all_users(const std::string &source, const std::string &dir);

// Writes to `copy` (mode 0644) the database at `source` (/etc/passwd or /etc/group) with `entry`, a whole line,
// in place of any line for the same name; false with a test failure added.
bool write_database_copy(const char *source, const std::string &copy, const std::string &entry);

// The first id from `first` up that neither a user nor a group of this system has.
unsigned free_user_and_group_id(unsigned first);

// An argv prefix that runs a command in a private mount namespace where each file `copy` is bound over `target`
// (pairs of copy and target); the command keeps the prefix's pid.
std::vector<std::string> mount_namespace_prefix(const std::vector<std::pair<std::string, std::string>> &binds);
