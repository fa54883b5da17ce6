// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <dlfcn.h>

// The C libraries that only a drive or a play needs are opened then, not
// linked, so that an idle window maps none of them. Each one's functions are
// listed once, as an X-macro of names; TRAMELO_DL_MEMBERS turns that list into
// pointers typed after the library's own declarations, and a load() that
// opens the library and fills them, failing at the first name it lacks.
// Nothing is ever closed: a library's threads, handlers or handles may live
// until the process ends.

namespace cdaudio::dynamiclibrary {

template<typename Function>
bool resolve(void *handle, const char *name, Function *&function)
{
    function = reinterpret_cast<Function *>(dlsym(handle, name));
    return function != nullptr;
}

}  // namespace cdaudio::dynamiclibrary

#define TRAMELO_DL_POINTER(name) decltype(&::name) name = nullptr;
#define TRAMELO_DL_RESOLVE(name) &&cdaudio::dynamiclibrary::resolve(handle, #name, name)

#define TRAMELO_DL_MEMBERS(FUNCTIONS) \
    FUNCTIONS(TRAMELO_DL_POINTER) \
    bool load(const char *soname) \
    { \
        void *handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL); \
        return handle != nullptr FUNCTIONS(TRAMELO_DL_RESOLVE); \
    }
