// Prints the descriptors this process has open, other than the folder
// handle used to list them: shows what a child inherits.
#include <cstdio>
#include <cstdlib>
#include <dirent.h>

int main() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 1;
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd != own) std::printf("%d\n", fd);
    }
    closedir(d);
    return 0;
}
