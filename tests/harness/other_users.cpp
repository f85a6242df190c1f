/*
 * Prepares what a test needs to run programs as other users or with altered user databases. An id
 * from free_user_and_group_id can go into the entry given to write_database_copy, and the
 * resulting file into the binds of mount_namespace_prefix, whose words go before the command to
 * run.
 */
#include "other_users.h"

#include <glib.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

std::string copy_program_for_all_users(const std::string &source, const std::string &dir)
{
    g_autofree char *base = g_path_get_basename(source.c_str());
    const std::string path = dir + "/" + base;
    g_autofree char *program = nullptr;
    gsize length = 0;
    // The length is carried along because a binary contains NUL bytes. chmod follows the write, so
    // the final mode does not depend on the umask.
    if (!g_file_get_contents(source.c_str(), &program, &length, nullptr) ||
        !g_file_set_contents(path.c_str(), program, gssize(length), nullptr) || chmod(path.c_str(), 0755) != 0) {
        ADD_FAILURE() << "cannot copy " << source << " to " << path;
        return {};
    }
    return path;
}

bool write_database_copy(const char *source, const std::string &copy, const std::string &entry)
{
    g_autofree char *contents = nullptr;
    if (!g_file_get_contents(source, &contents, nullptr, nullptr)) {
        ADD_FAILURE() << "cannot read " << source;
        return false;
    }
    // The colon is kept so that only the whole name matches: "bob:x:5000:" gives "bob:", which
    // leaves a line for "bobby" in place.
    const std::string name_field = entry.substr(0, entry.find(':') + 1);
    std::string result;
    g_auto(GStrv) lines = g_strsplit(contents, "\n", -1);
    for (char **line = lines; *line != nullptr; line++)
        if (**line != '\0' && !g_str_has_prefix(*line, name_field.c_str()))
            result += std::string(*line) + "\n";
    result += entry + "\n";
    if (!g_file_set_contents(copy.c_str(), result.c_str(), gssize(result.size()), nullptr) ||
        chmod(copy.c_str(), 0644) != 0) {
        ADD_FAILURE() << "cannot write " << copy;
        return false;
    }
    return true;
}

unsigned free_user_and_group_id(unsigned first)
{
    unsigned id = first;
    // An id must be free in both databases: from 5000, with a user 5000 and a group 5001, the
    // result is 5002.
    while (getpwuid(uid_t(id)) != nullptr || getgrgid(gid_t(id)) != nullptr)
        id++;
    return id;
}

// For one pair (/tmp/p, /etc/passwd) and the command `id`, the script sees "/tmp/p /etc/passwd --
// id": it binds the pair, shifts past it, drops "--" and execs `id`. The last "sh" is only the
// script's $0. A failed mount exits with 1 before the command runs, and private propagation keeps
// the binds out of the parent namespace.
std::vector<std::string> mount_namespace_prefix(const std::vector<std::pair<std::string, std::string>> &binds)
{
    // sh binds each pair given after the script, then execs the rest.
    std::vector<std::string> prefix{"unshare",
                                    "--mount",
                                    "--propagation",
                                    "private",
                                    "--",
                                    "sh",
                                    "-c",
                                    "while [ \"$1\" != -- ]; do mount --bind \"$1\" \"$2\" || exit 1; shift 2; done; "
                                    "shift; exec \"$@\"",
                                    "sh"};
    for (const auto &[copy, target] : binds) {
        prefix.push_back(copy);
        prefix.push_back(target);
    }
    // Ends the script's loop, so it is needed even when there are no pairs.
    prefix.push_back("--");
    return prefix;
}
