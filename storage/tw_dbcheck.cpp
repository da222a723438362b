// tw_dbcheck <file>: opens a database file the way the program does (schema
// sync, any pending column repair and missing indexes included), checking
// every page of it whether or not the last run closed it. Exit status 0 on
// success; otherwise the error is printed and the status is 1.

#include <cstdio>
#include <exception>

#include "database.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tw_dbcheck <database file>\n");
        return 1;
    }
    try {
        DataBase database(argv[1], DataBase::IntegrityCheck::kAlways);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
