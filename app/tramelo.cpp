#include "startup.h"

// The player on the machine's default CD drive. The command line is not read.
int main(int, char **argv)
{
    startup::exitNow(startup::run(argv[0], QByteArray()));
}
