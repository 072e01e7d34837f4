// file_replace_probe <path> <text>: replaces the file with the text and
// prints "replace failed=<step> error=<errno>" (step none, open, write or
// rename) on standard output.
#include <cstdio>
#include <cstring>

#include "platform/file_replace.h"

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    const ostrel::ReplaceResult r = ostrel::replace_file(argv[1], argv[2], std::strlen(argv[2]));
    const char* steps[] = {"none", "open", "write", "rename"};
    std::printf("replace failed=%s error=%d\n", steps[static_cast<int>(r.failed)], r.error);
    return 0;
}
