#include "startup.h"

#include <cstdio>

// The player with its device opened on a disc image instead of a drive.
// Only the image's name is read from the command line.
int main(int argc, char **argv)
{
    if (argc < 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "Utilisation : %s IMAGE (fichier image de disque, .cue par exemple)\n",
                     argv[0]);
        return 2;
    }
    startup::exitNow(startup::run(argv[0], QByteArray(argv[1])));
}
