// Asks the access control about senders from a process of its own, for tests that must change what this process
// sees (its group database). Usage: zelt_check_tool ACTION SENDER...; prints "allowed" or "refused: MESSAGE" per
// sender, one line each; exit status 1 when the library cannot start.
#include "zelt.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    g_autoptr(GError) error = nullptr;
    if (!zelt_init(&error)) {
        printf("init failed: %s\n", error->message);
        return 1;
    }
    for (int i = 2; i < argc; i++) {
        g_clear_error(&error);
        if (zelt_check_auth(argv[i], argv[1], &error))
            printf("allowed\n");
        else
            printf("refused: %s\n", error->message);
    }
    zelt_release();
    return 0;
}
