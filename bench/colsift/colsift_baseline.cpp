// The straightforward column extractor that colsift is measured against: fgets pieces of at most
// 8191 characters, strtok at spaces, one sscanf per field and selector, 40 slots of 40 bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct tag {
    char buf[40];
};
tag t[40];

} // namespace

int main(int ac, char** av)
{
    if (ac < 2 || ac > 40)
        return 2; // the fixed table has no room for more selectors
    const int cpy = atoi(av[1]);
    static char buf[8192], buf1[8192];
    while (fgets(buf, sizeof buf, stdin)) {
        char* res = strtok(buf, " ");
        for (int k = 2; k < ac; ++k)
            strcpy(t[k].buf, "Miss");
        for (int i = 0; res; ++i, res = strtok(nullptr, " ")) {
            if (i < cpy)
                printf("%s ", res);
            for (int k = 2; k < ac; ++k)
                if (sscanf(res, av[k], buf1) >= 1) {
                    const size_t n = strnlen(buf1, sizeof t[k].buf - 1); // longer values are cut
                    memcpy(t[k].buf, buf1, n);
                    t[k].buf[n] = '\0';
                }
        }
        for (int k = 2; k < ac; ++k)
            printf("%s ", t[k].buf);
        putchar('\n');
    }
    return 0;
}
