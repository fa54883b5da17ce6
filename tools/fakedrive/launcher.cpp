// SPDX-License-Identifier: GPL-3.0-or-later
// tramelo-fakedrive: runs a program with a CD drive simulated at the system
// call boundary, over a disc image.
//
//   tramelo-fakedrive [OPTIONS] [IMAGE] -- PROGRAM [ARGS...]
//
// The options become variables (variables.h) for the preloaded library
// (libtramelo-fakedrive.so, found in ../lib beside this program), which the
// program and its children load through LD_PRELOAD, put before any
// LD_PRELOAD already set. Everything is checked here first, so that a bad image or events file is
// refused before the program starts. A program built with a sanitizer gets
// its runtime first in LD_PRELOAD; one started further down (by a script)
// relies on ASAN_OPTIONS=verify_asan_link_order=0, added here.

#include "discimage.h"
#include "trameloversion.h"
#include "variables.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

using namespace fakedrive;

namespace {

// Turns the command line into environment variables for the drive, then replaces the process with
// the target program through execvp. run() works in a fixed order: it reads the arguments, checks
// the image, the events and the library, and changes the environment last, so a refusal by
// exception leaves the environment as it was. The helpers report trouble by throwing one of two
// exception types, which main() turns into a message and an exit status.
constexpr const char *kUsage =
    "Utilisation : tramelo-fakedrive [OPTIONS] IMAGE -- PROGRAMME [ARGUMENTS...]\n"
    "Lance PROGRAMME avec un lecteur de CD simulé en /dev/cdrom et /dev/sr0, chargé de IMAGE (cue/bin).\n"
    "Options :\n"
    "  --empty                     tiroir fermé, sans disque (IMAGE facultative)\n"
    "  --open                      tiroir ouvert, IMAGE posée dedans (facultative)\n"
    "  --jitter N --seed S         chaque lecture audio commence jusqu'à N échantillons trop tôt\n"
    "                              ou trop tard, tirés au hasard depuis la graine S\n"
    "  --claim-accurate            le lecteur se dit exact en lecture audio même s'il dérive,\n"
    "                              et une lecture qui reprend dans la précédente dérive aussi\n"
    "  --bad LSN[+NOMBRE][:ESSAIS] secteurs illisibles, toujours ou pour leurs ESSAIS premières\n"
    "                              lectures (option répétable)\n"
    "  --slow MS                   chaque lecture dure MS millisecondes\n"
    "  --bad-slow MS               une lecture qui rencontre un secteur illisible dure MS ms\n"
    "                              (comme un vrai lecteur qui réessaie avant d'abandonner)\n"
    "  --spin-up MS                le premier accès au disque après son arrivée attend MS ms\n"
    "  --events FICHIER            événements datés depuis le lancement, un par ligne :\n"
    "                              « SECONDES eject », « SECONDES insert IMAGE », « SECONDES remove »\n"
    "  --trace                     une ligne sur la sortie d'erreur par commande reçue\n"
    "  --help                      affiche cette aide et quitte\n"
    "  --version                   affiche la version et quitte\n";

// Thrown when the command line itself is wrong. main() prints the message followed by the whole
// usage text and exits with 2.
struct UsageError
{
    std::string message;
};

// Thrown when the command line reads well but a file it depends on cannot be used. main() prints
// the message alone, without the usage text, and exits with 1.
struct InputError
{
    std::string message;
};

// Anchors a relative path to the current directory, so that it still names the same file if the
// program changes directory before the path is opened. Nothing is normalised: "../a.cue" typed in
// /tmp becomes "/tmp/../a.cue". If getcwd fails, the path comes back unchanged.
std::string absolute(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

// Checks the text and hands it back as text, since it ends up in an environment variable. The
// limit of nine characters is tested before std::stol runs, so the conversion cannot overflow even
// a 32-bit long. Signs and spaces are refused along with any other non-digit.
std::string number(const std::string &option, const std::string &text, long max)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos
        || std::stol(text) > max)
        throw UsageError{option + " attend un nombre entier de 0 à " + std::to_string(max)
                         + ", pas « " + text + " »"};
    return text;
}

// The soname of the address or thread sanitizer runtime PROGRAM needs, if
// any: it has to come first in LD_PRELOAD.
std::string sanitizerRuntimeOf(const std::string &program)
{
    std::string path = program;
    // A name without a slash is searched for in PATH, as execvp will do later, so that the file
    // inspected is the one to be run. If no directory has it, path stays empty, the open below
    // fails and no runtime is reported.
    if (program.find('/') == std::string::npos) {
        const char *search = std::getenv("PATH");
        std::string dirs = search ? search : "/usr/bin:/bin";
        std::size_t from = 0;
        path.clear();
        // The bound is inclusive so that an empty last entry is visited too: with "/bin:" the
        // second turn starts at 5, the size of the string, and yields an empty directory, which
        // stands for the current one.
        while (from <= dirs.size()) {
            const auto colon = dirs.find(':', from);
            const std::string dir =
                dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
            const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
            if (access(candidate.c_str(), X_OK) == 0) {
                path = candidate;
                break;
            }
            if (colon == std::string::npos)
                break;
            from = colon + 1;
        }
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    // Scripts and other non-ELF files stop here. The literal is in two pieces because E is a
    // hexadecimal digit and would otherwise be read as part of the \x escape.
    if (content.compare(0, 4,
                        "\x7f"
                        "ELF")
        != 0)
        return {};
    // The name is looked for in the raw bytes of the file instead of parsing its dynamic section.
    // The first match ends the search, the address sanitizer being tried before the thread
    // sanitizer.
    for (const char *runtime : {"libasan.so.", "libtsan.so."}) {
        const auto at = content.find(runtime);
        if (at == std::string::npos)
            continue;
        // Extends the match over the version digits: "libasan.so.8" followed by a zero byte gives
        // "libasan.so.8".
        auto end = at + std::strlen(runtime);
        while (end < content.size() && content[end] >= '0' && content[end] <= '9')
            ++end;
        return content.substr(at, end - at);
    }
    return {};
}

std::string libraryPath()
{
    char self[PATH_MAX];
    // readlink does not terminate what it writes, so one byte of the buffer is held back for the
    // zero added below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        throw InputError{"impossible de trouver la bibliothèque du lecteur simulé"};
    self[n] = '\0';
    std::string dir(self);
    dir.resize(dir.rfind('/'));
    const std::string library = dir + "/../lib/libtramelo-fakedrive.so";
    if (access(library.c_str(), R_OK) != 0)
        throw InputError{"bibliothèque du lecteur simulé introuvable : « " + library + " »"};
    // LD_PRELOAD is split at colons and spaces and has no way to escape them, so such a path would
    // be taken for several libraries.
    if (library.find_first_of(": ") != std::string::npos)
        throw InputError{
            "le chemin « " + library
            + " » contient un espace ou deux-points, LD_PRELOAD ne peut pas le charger"};
    return library;
}

// Loads the image just to learn whether it can be loaded; the result is dropped and the loader's
// own message goes into the exception.
void checkImage(const std::string &path)
{
    DiscImage image;
    std::string error;
    if (!loadDiscImage(path, image, error))
        throw InputError{error};
}

int run(int argc, char **argv)
{
    // Timed events count from here, the start of the process the program
    // will run in, however long the checks below and its loading take.
    const auto started = std::chrono::steady_clock::now().time_since_epoch();

    std::string start = "disc";
    std::string image;
    std::vector<std::string> bad;
    // Kept aside until the old variables have been cleared. They are then set in order, so the
    // last of a repeated option wins: --slow 10 --slow 20 leaves 20.
    std::vector<std::pair<std::string, std::string>> given;  // variables and their values
    std::string events;
    bool trace = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--")
            break;
        std::string value;
        bool inlineValue = false;
        // Splits at the first equals sign, so "--jitter=12" becomes "--jitter" and "12", and a
        // value may itself contain one. An image name with an equals sign is left whole, as it
        // lacks the leading dashes.
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            value = arg.substr(arg.find('=') + 1);
            arg.resize(arg.find('='));
            inlineValue = true;
        }
        // Without an inline value this moves i on to the next argument, so a branch must call it
        // once at most. A following "--" is not accepted as a value, which keeps the separator
        // from being swallowed.
        auto takeValue = [&]() {
            if (inlineValue)
                return value;
            if (i + 1 >= argc || std::strcmp(argv[i + 1], "--") == 0)
                throw UsageError{"l'option " + arg + " attend une valeur"};
            return std::string(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("tramelo-fakedrive (%s)\n", TRAMELO_TITLE);
            return 0;
        }
        if (arg == "--empty" || arg == "--open") {
            if (start != "disc")
                throw UsageError{"--empty et --open s'excluent"};
            // Dropping the dashes gives "empty" or "open", the very words fromEnvironment()
            // compares with.
            start = arg.substr(2);
        } else if (arg == "--jitter") {
            given.emplace_back(variables::Jitter, number(arg, takeValue(), 5880));
        } else if (arg == "--claim-accurate") {
            given.emplace_back(variables::ClaimAccurate, "1");
        } else if (arg == "--seed") {
            given.emplace_back(variables::Seed, number(arg, takeValue(), 999999999));
        } else if (arg == "--slow") {
            given.emplace_back(variables::Slow, number(arg, takeValue(), 600000));
        } else if (arg == "--bad-slow") {
            given.emplace_back(variables::BadSlow, number(arg, takeValue(), 600000));
        } else if (arg == "--spin-up") {
            given.emplace_back(variables::SpinUp, number(arg, takeValue(), 600000));
        } else if (arg == "--bad") {
            const std::string range = takeValue();
            // Parsed here just to refuse a bad range early; the original text is what gets passed
            // on, and fromEnvironment() parses it again.
            BadRange parsed;
            if (!parseBadRange(range, parsed))
                throw UsageError{"--bad attend LSN[+NOMBRE][:ESSAIS], pas « " + range + " »"};
            bad.push_back(range);
        } else if (arg == "--events") {
            events = absolute(takeValue());
        } else if (arg == "--trace") {
            trace = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError{"option inconnue : " + arg};
        } else if (!image.empty()) {
            throw UsageError{"une seule IMAGE, pas aussi « " + arg + " » (oubli de -- ?)"};
        } else {
            image = absolute(arg);
        }
    }
    // The loop stops with i on "--", so reaching argc means there was no separator. From here on
    // argv[i + 1] is the program.
    if (i >= argc)
        throw UsageError{"-- PROGRAMME manquant"};
    if (i + 1 >= argc)
        throw UsageError{"PROGRAMME manquant après --"};
    if (image.empty() && start == "disc")
        throw UsageError{"IMAGE manquante (ou --empty, --open)"};

    if (!image.empty())
        checkImage(image);
    if (!events.empty()) {
        std::vector<DriveEvent> list;
        std::string error;
        if (!loadEvents(events, list, error))
            throw InputError{error};
        for (const DriveEvent &event : list) {
            if (event.kind == DriveEvent::Kind::Insert)
                checkImage(event.image);
        }
    }
    const std::string library = libraryPath();

    // Removes values inherited from the caller's environment, which would otherwise mix with the
    // options given here.
    for (const char *name : variables::All)
        unsetenv(name);
    if (!image.empty())
        setenv(variables::Image, image.c_str(), 1);
    // Set even for the default, because fromEnvironment() takes the absence of both Image and
    // Start to mean that no drive is wanted.
    setenv(variables::Start, start.c_str(), 1);
    for (const auto &[name, value] : given)
        setenv(name.c_str(), value.c_str(), 1);
    if (!bad.empty()) {
        std::string list;
        // Ranges are joined with commas: "100+5" and "200:3" become "100+5,200:3".
        for (const std::string &range : bad)
            list += (list.empty() ? "" : ",") + range;
        setenv(variables::Bad, list.c_str(), 1);
    }
    if (!events.empty()) {
        // The steady clock counts from a system-wide origin on Linux, so its reading as plain
        // nanoseconds still means the same instant after execvp.
        setenv(variables::Events, events.c_str(), 1);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(started).count();
        setenv(variables::Epoch, std::to_string(ns).c_str(), 1);
    }
    if (trace)
        setenv(variables::Trace, "1", 1);

    // A sanitized program wants its runtime first; a sanitized program
    // started further down (by a script) is told not to mind the order.
    std::string preload = library;
    const std::string runtime = sanitizerRuntimeOf(argv[i + 1]);
    if (!runtime.empty())
        preload = runtime + ":" + preload;
    // The final order is runtime, library, then what was there before. An empty variable adds
    // nothing, not even a colon.
    if (const char *existing = std::getenv("LD_PRELOAD"); existing && *existing)
        preload += std::string(":") + existing;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // Appended after the caller's options, since the sanitizer lets a later setting of the same
    // option override an earlier one.
    std::string asanOptions = "verify_asan_link_order=0";
    if (const char *existing = std::getenv("ASAN_OPTIONS"); existing && *existing)
        asanOptions = std::string(existing) + ":" + asanOptions;
    setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);

    // argv ends with a null pointer, so its tail serves directly as the program's argument list.
    // execvp returns only on failure, and 127 is the status shells use for a command not found.
    execvp(argv[i + 1], argv + i + 1);
    std::fprintf(stderr, "tramelo-fakedrive : impossible de lancer « %s » : %s\n", argv[i + 1],
                 std::strerror(errno));
    return 127;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const UsageError &error) {
        std::fprintf(stderr, "tramelo-fakedrive : %s\n%s", error.message.c_str(), kUsage);
        return 2;
    } catch (const InputError &error) {
        std::fprintf(stderr, "tramelo-fakedrive : %s\n", error.message.c_str());
        return 1;
    }
}
