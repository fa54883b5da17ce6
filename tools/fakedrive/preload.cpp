// SPDX-License-Identifier: GPL-3.0-or-later
// The preloaded half of tramelo-fakedrive: makes /dev/cdrom (a link to
// /dev/sr0, as udev makes it) and /dev/sr0 exist as a CD-ROM block device
// and hands what is done on them to the simulated Drive. Every other path
// and descriptor goes to the next definition of the call (libc, or a
// sanitizer's interceptor).
//
// An open device is a real descriptor on /dev/null, so that poll, fcntl,
// dup-less close and exec behave; a table says which descriptors are ours.
// The table is read and written under its lock only: a flag per descriptor
// lets the calls on every other descriptor pass without taking it, and an
// open looked up is held while the drive works on it, so that a close() on
// another thread cannot free it underneath.

#include "drive.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <scsi/scsi.h>
#include <scsi/sg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

using fakedrive::Drive;
using fakedrive::DriveOptions;

namespace {

// The size of both descriptor tables. openDevice refuses a descriptor that would not fit with
// EMFILE, and isDevice treats numbers outside the range as not ours.
constexpr int kMaxFd = 65536;
constexpr const char *kDevice = "/dev/sr0";
constexpr const char *kLink = "/dev/cdrom";

enum class Path { Other, Device, Link };

// Compares the path as it is spelt, without resolving it; other spellings go to the next
// definition of the call, as a null path does.
Path pathKind(const char *path)
{
    if (!path)
        return Path::Other;
    if (std::strcmp(path, kDevice) == 0)
        return Path::Device;
    if (std::strcmp(path, kLink) == 0)
        return Path::Link;
    return Path::Other;
}

// An *at() call names our device only through an absolute path.
Path pathKindAt(int dirfd, const char *path)
{
    (void)dirfd;
    // The directory is ignored because the system ignores it too for an absolute path. A relative
    // one goes to the next definition whatever dirfd refers to.
    return path && path[0] == '/' ? pathKind(path) : Path::Other;
}

// The options are read once for the process, whichever thread or intercepted call comes first.
std::once_flag g_driveOnce;
Drive *g_drive = nullptr;

// Gives the one simulated drive, or null when the environment does not configure one. A null
// answer makes simulated() false, so the device paths then behave as they would without this
// library.
Drive *drive()
{
    std::call_once(g_driveOnce, [] {
        DriveOptions options;
        std::string error;
        // Returning without a drive still counts as done for call_once, so the environment is not
        // read again later.
        if (!DriveOptions::fromEnvironment(options, error))
            return;
        // An error text together with a true result is reported but does not prevent the drive
        // from being made with the options as they are.
        if (!error.empty())
            std::fprintf(stderr, "tramelo-fakedrive : %s\n", error.c_str());
        // Never freed: other libraries' destructors may still close or read
        // the device while the process exits.
        g_drive = new Drive(std::move(options));
    });
    return g_drive;
}

__attribute__((constructor)) void startDrive()
{
    // Timed events count from the program's start.
    drive();
}

// An open of the device, shared by the descriptors dup() makes of it, as
// the kernel's open file description is: one position, one close for the
// driver when the last of them goes.
struct OpenDevice
{
    // The flags as the program gave them, including those openDevice does not pass on to
    // /dev/null. The drive gets them again with ioctl and close.
    int flags = 0;
    // Read and written under g_devicesMutex, since duplicated descriptors on several threads share
    // it.
    long long position = 0;
    // Counts the table slots that refer to this open. The shared_ptr's own count would not do: it
    // also includes calls that hold the open while the drive works, and would delay the driver's
    // close.
    int descriptors = 0;
};

std::atomic<bool> g_isDevice[kMaxFd];
std::mutex g_devicesMutex;

// Never freed, as the drive.
std::shared_ptr<OpenDevice> *devices()
{
    // Made at first use, so that a call intercepted before this library's own initialisation still
    // finds a table.
    static auto *table = new std::shared_ptr<OpenDevice>[kMaxFd];
    return table;
}

// A hint, for the calls on descriptors that are not ours: the answer is the
// table's, through openOf().
bool isDevice(int fd)
{
    // The range is tested before the array is indexed, so negative descriptors from failed opens
    // are harmless here. The acquire pairs with the release in openDevice and shareDescriptor.
    return fd >= 0 && fd < kMaxFd && g_isDevice[fd].load(std::memory_order_acquire);
}

// The open behind fd, or null when fd is not (or no longer) ours.
std::shared_ptr<OpenDevice> openOf(int fd)
{
    if (!isDevice(fd))
        return nullptr;
    // The flag may have changed since it was read, so the slot is read under the lock; it is null
    // if another thread closed the descriptor in between. The copy returned keeps the open alive
    // for as long as the caller holds it.
    std::lock_guard lock(g_devicesMutex);
    return devices()[fd];
}

// Declares `real` as the next definition of the named call after this library, looked up once per
// use of the macro. As it declares a variable, a second use in the same function needs a block of
// its own.
#define REAL(name) \
    static const auto real = reinterpret_cast<decltype(&::name)>(dlsym(RTLD_NEXT, #name))

// The drive is asked before a descriptor is made, so its refusal becomes the caller's errno with
// nothing to undo. Once it has accepted, a failure further on has to be matched by d->close().
int openDevice(int flags)
{
    // Not null here: the callers reach this through simulated(), which has checked it.
    Drive *d = drive();
    if (const int error = d->open(flags)) {
        errno = error;
        return -1;
    }
    REAL(open);
    // Only the access mode, O_NONBLOCK and O_CLOEXEC are passed on. Flags such as O_EXCL or
    // O_TRUNC concern the simulated device and have no business with /dev/null.
    const int fd = real("/dev/null", flags & (O_ACCMODE | O_NONBLOCK | O_CLOEXEC));
    if (fd < 0 || fd >= kMaxFd) {
        // Saved at once, because the calls to close below may change errno. A descriptor past the
        // table gets EMFILE, as if the process had run out of them.
        const int error = fd < 0 ? errno : EMFILE;
        if (fd >= 0) {
            REAL(close);
            real(fd);
        }
        d->close(flags);
        errno = error;
        return -1;
    }
    std::lock_guard lock(g_devicesMutex);
    // The slot is filled before the flag is raised, so a thread that sees the flag finds the open
    // behind it.
    devices()[fd] = std::make_shared<OpenDevice>(OpenDevice{flags, 0, 1});
    g_isDevice[fd].store(true, std::memory_order_release);
    return fd;
}

// The descriptor is gone (closed, or replaced by dup2): forget it before
// the system can hand its number to another open, and tell the driver when
// it was the open's last descriptor.
void forgetDescriptor(int fd)
{
    // The quick way out for descriptors that are not ours, which also keeps negative and large
    // numbers away from the table.
    if (!isDevice(fd))
        return;
    std::shared_ptr<OpenDevice> device;
    {
        std::lock_guard lock(g_devicesMutex);
        // Looked at again under the lock: of two threads closing the same descriptor, the second
        // finds the slot empty and does not count the open down twice.
        if (!devices()[fd])
            return;
        g_isDevice[fd].store(false, std::memory_order_release);
        device = std::move(devices()[fd]);
        // Another duplicate still refers to the open, so the driver hears nothing yet. After one
        // dup() the count is 2, and the first close leaves it at 1.
        if (--device->descriptors > 0)
            return;
    }
    // Called with the lock released, so that the drive's work does not hold up calls on other
    // descriptors.
    drive()->close(device->flags);
}

// newFd now refers to the same open as fd.
void shareDescriptor(int fd, int newFd)
{
    if (newFd < 0 || newFd >= kMaxFd)
        return;
    std::lock_guard lock(g_devicesMutex);
    // The original may have been closed by another thread since the caller tested it; the new
    // descriptor then has no open to join.
    if (!devices()[fd])
        return;
    devices()[newFd] = devices()[fd];
    // Counted up under the same lock that forgetDescriptor counts down with, so a duplicate and a
    // close at the same moment cannot lose a count.
    ++devices()[newFd]->descriptors;
    g_isDevice[newFd].store(true, std::memory_order_release);
}

// Whether the caller's memory can be read and written, tried with the copy
// the kernel itself makes (process_vm_readv and _writev on this process),
// which fails with EFAULT where its copy_from_user / copy_to_user would.
// What is read is written back unchanged.
bool reachable(const void *address, std::size_t size)
{
    // Checked before the null test, so a null buffer with a length of 0 passes, as a packet
    // without data has.
    if (size == 0)
        return true;
    if (!address)
        return false;
    unsigned char chunk[4096];
    // Goes through the range in pieces of at most 4096 bytes: 5000 bytes are tried as 4096 and
    // then 904.
    for (std::size_t at = 0; at < size; at += sizeof chunk) {
        const std::size_t n = std::min(sizeof chunk, size - at);
        iovec local{chunk, n};
        // The remote side is an address in this same process. Going through the kernel turns a bad
        // address into an error code, where touching it directly would raise a signal.
        iovec remote{const_cast<unsigned char *>(static_cast<const unsigned char *>(address)) + at,
                     n};
        // A part copied is a fault further on; a sandbox that forbids the
        // calls (EPERM, ENOSYS) leaves the argument unchecked, as before.
        for (const bool write : {false, true}) {
            const ssize_t copied = write ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
                                         : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
            // A short count gives false, as does EFAULT; an error of another kind says nothing
            // about the address and gives true, ending the check there.
            if (copied != ssize_t(n))
                return copied < 0 && errno != EFAULT;
        }
    }
    return true;
}

// An ioctl's argument, and the buffers it points to, within the caller's
// memory: a bad pointer is EFAULT, as from the kernel, not a crash of the
// program inside the drive.
bool argumentReachable(unsigned long request, void *arg)
{
    // Each case gives the size of the structure its request uses. A request missing here takes the
    // default and reaches the drive unchecked, so one added to the drive with a pointer argument
    // needs a case as well.
    switch (request) {
    case CDROMREADTOCHDR:
        return reachable(arg, sizeof(cdrom_tochdr));
    case CDROMREADTOCENTRY:
        return reachable(arg, sizeof(cdrom_tocentry));
    case CDROMSUBCHNL:
        return reachable(arg, sizeof(cdrom_subchnl));
    case CDROMREADRAW:
        return reachable(arg, CD_FRAMESIZE_RAW);
    case CDROMREADMODE1:
        return reachable(arg, CD_FRAMESIZE);
    case CDROMREADMODE2:
        return reachable(arg, CD_FRAMESIZE_RAW0);
    case CDROMREADAUDIO: {
        // The structure has to be reachable before its frame count and buffer pointer can be read
        // from it.
        if (!reachable(arg, sizeof(cdrom_read_audio)))
            return false;
        const auto *ra = static_cast<const cdrom_read_audio *>(arg);
        // A count outside 1 to CD_FRAMES is left for the drive to judge, and its buffer is not
        // tested. Within the range, 75 frames mean 75 * 2352 = 176400 bytes.
        return ra->nframes <= 0 || ra->nframes > CD_FRAMES
            || reachable(ra->buf, std::size_t(ra->nframes) * CD_FRAMESIZE_RAW);
    }
    case CDROMPLAYMSF:
        return reachable(arg, sizeof(cdrom_msf));
    case CDROMPLAYTRKIND:
        return reachable(arg, sizeof(cdrom_ti));
    case CDROMPLAYBLK:
        return reachable(arg, sizeof(cdrom_blk));
    case CDROMVOLCTRL:
    case CDROMVOLREAD:
        return reachable(arg, sizeof(cdrom_volctrl));
    case CDROMMULTISESSION:
        return reachable(arg, sizeof(cdrom_multisession));
    case CDROM_GET_MCN:
        return reachable(arg, sizeof(cdrom_mcn));
    case CDROM_TIMED_MEDIA_CHANGE:
        return reachable(arg, sizeof(cdrom_timed_media_change_info));
    case DVD_READ_STRUCT:
        return reachable(arg, sizeof(dvd_struct));
    case SCSI_IOCTL_GET_IDLUN:
        return reachable(arg, 2 * sizeof(int));
    case SCSI_IOCTL_GET_BUS_NUMBER:
    case SG_GET_VERSION_NUM:
    case SG_EMULATED_HOST:
    case SG_SET_TIMEOUT:
    case SG_GET_RESERVED_SIZE:
    case SG_SET_RESERVED_SIZE:
    case BLKSSZGET:
        return reachable(arg, sizeof(int));
    case BLKGETSIZE64:
        return reachable(arg, sizeof(std::uint64_t));
    case CDROM_SEND_PACKET: {
        if (!reachable(arg, sizeof(cdrom_generic_command)))
            return false;
        const auto *cgc = static_cast<const cdrom_generic_command *>(arg);
        // The data buffer is tested for its stated length, which may be 0. The sense buffer is
        // optional, so a null one is accepted.
        return reachable(cgc->buffer, cgc->buflen)
            && (!cgc->sense || reachable(cgc->sense, sizeof(request_sense)));
    }
    case SG_IO: {
        if (!reachable(arg, sizeof(sg_io_hdr_t)))
            return false;
        const auto *hdr = static_cast<const sg_io_hdr_t *>(arg);
        if (hdr->interface_id != 'S')
            return true;  // refused before anything is copied
        // The command bytes have to be there, while a null sense buffer means the caller wants
        // none.
        if (!reachable(hdr->cmdp, hdr->cmd_len)
            || (hdr->sbp && !reachable(hdr->sbp, hdr->mx_sb_len)))
            return false;
        // Without a scatter list dxferp is the data buffer itself; with one it points to an array
        // of pieces.
        if (hdr->iovec_count == 0)
            return reachable(hdr->dxferp, hdr->dxfer_len);
        // The array is tested before its entries are read, then each piece it names is tested for
        // its own length.
        if (!reachable(hdr->dxferp, hdr->iovec_count * sizeof(sg_iovec_t)))
            return false;
        const auto *iov = static_cast<const sg_iovec_t *>(hdr->dxferp);
        for (unsigned i = 0; i < hdr->iovec_count; ++i) {
            if (!reachable(iov[i].iov_base, iov[i].iov_len))
                return false;
        }
        return true;
    }
    default:
        // The others take a number, or nothing.
        return true;
    }
}

// Not inlined into callers whose path glibc declares non-null.
bool isEmpty(const char *path)
{
    return !path || !*path;
}

// True when the path is one of ours and a drive is configured. The path is tested first, so calls
// on other paths do not go through drive().
bool simulated(Path kind)
{
    return kind != Path::Other && drive() != nullptr;
}

mode_t modeArgument(int flags, va_list &args)
{
    if (flags & (O_CREAT | O_TMPFILE))
        return static_cast<mode_t>(va_arg(args, int));
    return 0;
}

// A template because struct stat and struct stat64 are filled alike. The values are fixed, so
// successive calls agree, and they should stay in step with fillStatx.
template<typename Stat>
void fillStat(Stat *st, Path kind, bool follow)
{
    std::memset(st, 0, sizeof *st);
    st->st_dev = makedev(0, 5);
    st->st_nlink = 1;
    st->st_uid = 0;
    st->st_blksize = 4096;
    // Only the link itself, asked for without following it, is described as a link; its size of 3
    // is the length of "sr0", the target readlink() gives.
    if (kind == Path::Link && !follow) {
        st->st_ino = 301;
        st->st_mode = S_IFLNK | 0777;
        st->st_size = 3;
        return;
    }
    // The device and the link have different inode numbers, 300 and 301, so that they do not look
    // like the same file; following the link gives the device's.
    st->st_ino = 300;
    st->st_mode = S_IFBLK | 0660;
    st->st_gid = 24;  // Debian's cdrom group
    // Block major 11 is the SCSI CD-ROM driver on Linux, and minor 0 its first drive, sr0.
    st->st_rdev = makedev(11, 0);
}

void fillStatx(struct statx *st, Path kind, bool follow)
{
    std::memset(st, 0, sizeof *st);
    // Declares the basic fields as filled in, whatever mask the caller asked for; statx() allows
    // more to be returned than requested.
    st->stx_mask = STATX_BASIC_STATS;
    st->stx_blksize = 4096;
    st->stx_nlink = 1;
    st->stx_dev_major = 0;
    st->stx_dev_minor = 5;
    if (kind == Path::Link && !follow) {
        st->stx_ino = 301;
        st->stx_mode = S_IFLNK | 0777;
        st->stx_size = 3;
        return;
    }
    st->stx_ino = 300;
    st->stx_mode = S_IFBLK | 0660;
    st->stx_gid = 24;
    st->stx_rdev_major = 11;
    st->stx_rdev_minor = 0;
}

// Follows realpath()'s rule of ownership: the caller's buffer if there is one, otherwise a string
// from malloc that the caller frees. Both the device and the link resolve to kDevice.
char *resolvedDevice(char *resolved)
{
    if (resolved) {
        std::strcpy(resolved, kDevice);
        return resolved;
    }
    return strdup(kDevice);
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    // The mode plays no part for the device, which already exists; it is only handed to the real
    // call.
    if (simulated(pathKind(path)))
        return openDevice(flags);
    REAL(open);
    return real(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    if (simulated(pathKind(path)))
        return openDevice(flags);
    REAL(open64);
    return real(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    // Once the path is known to be absolute the directory has no further use, so openDevice is not
    // given it.
    if (simulated(pathKindAt(dirfd, path)))
        return openDevice(flags);
    REAL(openat);
    return real(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    if (simulated(pathKindAt(dirfd, path)))
        return openDevice(flags);
    REAL(openat64);
    return real(dirfd, path, flags, mode);
}

// The fortified entry points _FORTIFY_SOURCE builds call.
int __open_2(const char *path, int flags)
{
    if (simulated(pathKind(path)))
        return openDevice(flags);
    // The function type is written out by hand here and must match the signature above, as the
    // cast hides a mismatch from the compiler.
    static const auto real =
        reinterpret_cast<int (*)(const char *, int)>(dlsym(RTLD_NEXT, "__open_2"));
    return real(path, flags);
}

int __open64_2(const char *path, int flags)
{
    if (simulated(pathKind(path)))
        return openDevice(flags);
    static const auto real =
        reinterpret_cast<int (*)(const char *, int)>(dlsym(RTLD_NEXT, "__open64_2"));
    return real(path, flags);
}

int __openat_2(int dirfd, const char *path, int flags)
{
    if (simulated(pathKindAt(dirfd, path)))
        return openDevice(flags);
    static const auto real =
        reinterpret_cast<int (*)(int, const char *, int)>(dlsym(RTLD_NEXT, "__openat_2"));
    return real(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char *path, int flags)
{
    if (simulated(pathKindAt(dirfd, path)))
        return openDevice(flags);
    static const auto real =
        reinterpret_cast<int (*)(int, const char *, int)>(dlsym(RTLD_NEXT, "__openat64_2"));
    return real(dirfd, path, flags);
}

int close(int fd)
{
    // The device is forgotten first and the number released second. In the other order another
    // thread could be given the same number, and its new file would be taken for the device.
    forgetDescriptor(fd);
    REAL(close);
    return real(fd);
}

int dup(int fd)
{
    REAL(dup);
    const int newFd = real(fd);
    // The real call has already duplicated the /dev/null descriptor; the table only has to learn
    // that both numbers mean one open, with one position.
    if (newFd >= 0 && isDevice(fd))
        shareDescriptor(fd, newFd);
    return newFd;
}

int dup2(int fd, int newFd)
{
    // With equal numbers dup2() closes nothing and just reports whether fd is open. Forgetting
    // newFd here would drop the device from a descriptor that stays open.
    if (fd == newFd) {
        REAL(dup2);
        return real(fd, newFd);
    }
    // The real dup2() closes newFd silently, without passing through close() above, so a device
    // behind it is let go here.
    forgetDescriptor(newFd);
    REAL(dup2);
    const int result = real(fd, newFd);
    if (result >= 0 && isDevice(fd))
        shareDescriptor(fd, result);
    return result;
}

int dup3(int fd, int newFd, int flags)
{
    // dup3() refuses equal numbers with EINVAL and leaves the descriptor open, so it must not be
    // forgotten in that case.
    if (fd != newFd)
        forgetDescriptor(newFd);
    REAL(dup3);
    const int result = real(fd, newFd, flags);
    if (result >= 0 && isDevice(fd))
        shareDescriptor(fd, result);
    return result;
}

int fcntl(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    void *arg = va_arg(args, void *);
    va_end(args);
    REAL(fcntl);
    const int result = real(fd, command, arg);
    // Both commands make a new descriptor, which joins the open as one from dup() does. The other
    // commands act on the /dev/null descriptor, so F_GETFL reports the flags openDevice passed to
    // it.
    if ((command == F_DUPFD || command == F_DUPFD_CLOEXEC) && result >= 0 && isDevice(fd))
        shareDescriptor(fd, result);
    return result;
}

int fcntl64(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    void *arg = va_arg(args, void *);
    va_end(args);
    REAL(fcntl64);
    const int result = real(fd, command, arg);
    if ((command == F_DUPFD || command == F_DUPFD_CLOEXEC) && result >= 0 && isDevice(fd))
        shareDescriptor(fd, result);
    return result;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    // The shared_ptr lives until the end of this block, which keeps the open and its flags in
    // being while the drive runs the request.
    if (const auto device = openOf(fd)) {
        // Tested before the drive sees the argument, as the drive works on the caller's memory
        // directly.
        if (!argumentReachable(request, arg)) {
            errno = EFAULT;
            return -1;
        }
        int error = 0;
        const int result = drive()->ioctl(request, arg, device->flags, error);
        // The drive returns its error through a variable, and errno is set from it only on
        // failure, as callers expect of a system call.
        if (result == -1)
            errno = error;
        return result;
    }
    REAL(ioctl);
    return real(fd, request, arg);
}

ssize_t read(int fd, void *buffer, size_t size)
{
    if (const auto device = openOf(fd)) {
        long long position = 0;
        {
            // The lock covers the copying of the position and not the read, so a slow read does
            // not stop calls on other descriptors.
            std::lock_guard lock(g_devicesMutex);
            position = device->position;
        }
        int error = 0;
        const ssize_t n = drive()->read(position, buffer, size, error);
        // A failed read returns before the position is stored, so the next read starts at the same
        // place.
        if (n < 0) {
            errno = error;
            return -1;
        }
        std::lock_guard lock(g_devicesMutex);
        device->position = position;
        return n;
    }
    REAL(read);
    return real(fd, buffer, size);
}

// What _FORTIFY_SOURCE builds call for read and pread into a buffer of
// known size.
ssize_t __read_chk(int fd, void *buffer, size_t size, size_t bufferSize)
{
    if (isDevice(fd)) {
        // The same answer as the C library's own check: a size larger than the buffer ends the
        // program before a byte is written.
        if (size > bufferSize)
            std::abort();
        return read(fd, buffer, size);
    }
    static const auto real =
        reinterpret_cast<ssize_t (*)(int, void *, size_t, size_t)>(dlsym(RTLD_NEXT, "__read_chk"));
    return real(fd, buffer, size, bufferSize);
}

ssize_t __pread_chk(int fd, void *buffer, size_t size, off_t offset, size_t bufferSize);
ssize_t __pread64_chk(int fd, void *buffer, size_t size, off64_t offset, size_t bufferSize);

ssize_t pread(int fd, void *buffer, size_t size, off_t offset)
{
    if (isDevice(fd)) {
        // The drive moves this local copy, so the position shared by the open's descriptors stays
        // where it was, as pread() requires.
        long long position = offset;
        int error = 0;
        const ssize_t n = drive()->read(position, buffer, size, error);
        if (n < 0)
            errno = error;
        return n;
    }
    REAL(pread);
    return real(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void *buffer, size_t size, off64_t offset)
{
    if (isDevice(fd))
        return pread(fd, buffer, size, offset);
    REAL(pread64);
    return real(fd, buffer, size, offset);
}

ssize_t __pread_chk(int fd, void *buffer, size_t size, off_t offset, size_t bufferSize)
{
    if (isDevice(fd)) {
        // The check has to be made here, because the plain pread() it goes on to knows nothing of
        // the buffer's size.
        if (size > bufferSize)
            std::abort();
        return pread(fd, buffer, size, offset);
    }
    static const auto real = reinterpret_cast<ssize_t (*)(int, void *, size_t, off_t, size_t)>(
        dlsym(RTLD_NEXT, "__pread_chk"));
    return real(fd, buffer, size, offset, bufferSize);
}

ssize_t __pread64_chk(int fd, void *buffer, size_t size, off64_t offset, size_t bufferSize)
{
    if (isDevice(fd)) {
        if (size > bufferSize)
            std::abort();
        return pread(fd, buffer, size, offset);
    }
    static const auto real = reinterpret_cast<ssize_t (*)(int, void *, size_t, off64_t, size_t)>(
        dlsym(RTLD_NEXT, "__pread64_chk"));
    return real(fd, buffer, size, offset, bufferSize);
}

static off_t seekDevice(OpenDevice &device, off_t offset, int whence)
{
    // Asked for before the lock is taken, so that the drive is not entered with g_devicesMutex
    // held.
    const long long end = drive()->capacityBytes();
    std::lock_guard lock(g_devicesMutex);
    long long base = 0;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = device.position;
        break;
    case SEEK_END:
        base = end;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    // A place before the start is refused and the old position kept; one past the end is accepted.
    // With a capacity of 2048000, SEEK_END and -2048 give 2045952.
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    device.position = base + offset;
    return device.position;
}

off_t lseek(int fd, off_t offset, int whence)
{
    // Seeking on the real descriptor would only move about in /dev/null, so the position is kept
    // in the open instead.
    if (const auto device = openOf(fd))
        return seekDevice(*device, offset, whence);
    REAL(lseek);
    return real(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
    if (const auto device = openOf(fd))
        return seekDevice(*device, offset, whence);
    REAL(lseek64);
    return real(fd, offset, whence);
}

int stat(const char *path, struct stat *st)
{
    // stat() follows links, so both paths give the block device; lstat() below passes false and
    // shows /dev/cdrom as a link.
    if (const Path kind = pathKind(path); simulated(kind)) {
        fillStat(st, kind, true);
        return 0;
    }
    REAL(stat);
    return real(path, st);
}

int stat64(const char *path, struct stat64 *st)
{
    if (const Path kind = pathKind(path); simulated(kind)) {
        fillStat(st, kind, true);
        return 0;
    }
    REAL(stat64);
    return real(path, st);
}

int lstat(const char *path, struct stat *st)
{
    if (const Path kind = pathKind(path); simulated(kind)) {
        fillStat(st, kind, false);
        return 0;
    }
    REAL(lstat);
    return real(path, st);
}

int lstat64(const char *path, struct stat64 *st)
{
    if (const Path kind = pathKind(path); simulated(kind)) {
        fillStat(st, kind, false);
        return 0;
    }
    REAL(lstat64);
    return real(path, st);
}

int fstat(int fd, struct stat *st)
{
    // Underneath is a descriptor on /dev/null, which the system would report as a character
    // device. It is described as the device even if it was opened through the link, since opening
    // follows it.
    if (isDevice(fd)) {
        fillStat(st, Path::Device, true);
        return 0;
    }
    REAL(fstat);
    return real(fd, st);
}

int fstat64(int fd, struct stat64 *st)
{
    if (isDevice(fd)) {
        fillStat(st, Path::Device, true);
        return 0;
    }
    REAL(fstat64);
    return real(fd, st);
}

int fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
    // AT_SYMLINK_NOFOLLOW makes this behave as lstat(), and its absence as stat().
    if (const Path kind = pathKindAt(dirfd, path); simulated(kind)) {
        fillStat(st, kind, !(flags & AT_SYMLINK_NOFOLLOW));
        return 0;
    }
    // With AT_EMPTY_PATH and no path the question is about dirfd itself, so this is an fstat() in
    // another form and needs the same answer.
    if ((flags & AT_EMPTY_PATH) && isEmpty(path) && isDevice(dirfd)) {
        fillStat(st, Path::Device, true);
        return 0;
    }
    REAL(fstatat);
    return real(dirfd, path, st, flags);
}

int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags)
{
    if (const Path kind = pathKindAt(dirfd, path); simulated(kind)) {
        fillStat(st, kind, !(flags & AT_SYMLINK_NOFOLLOW));
        return 0;
    }
    if ((flags & AT_EMPTY_PATH) && isEmpty(path) && isDevice(dirfd)) {
        fillStat(st, Path::Device, true);
        return 0;
    }
    REAL(fstatat64);
    return real(dirfd, path, st, flags);
}

int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *st)
{
    if (const Path kind = pathKindAt(dirfd, path); simulated(kind)) {
        fillStatx(st, kind, !(flags & AT_SYMLINK_NOFOLLOW));
        return 0;
    }
    // The same empty-path case as in fstatat(), for programs that ask about an open descriptor
    // through statx().
    if ((flags & AT_EMPTY_PATH) && isEmpty(path) && isDevice(dirfd)) {
        fillStatx(st, Path::Device, true);
        return 0;
    }
    REAL(statx);
    return real(dirfd, path, flags, mask, st);
}

// The versioned entry points of programs built against glibc before 2.33.
int __xstat(int version, const char *path, struct stat *st)
{
    // The version argument describes the layout of the structure and only matters to the real
    // call.
    if (const Path kind = pathKind(path); simulated(kind)) {
        fillStat(st, kind, true);
        return 0;
    }
    static const auto real =
        reinterpret_cast<int (*)(int, const char *, struct stat *)>(dlsym(RTLD_NEXT, "__xstat"));
    return real(version, path, st);
}

int __xstat64(int version, const char *path, struct stat64 *st)
{
    if (const Path kind = pathKind(path); simulated(kind)) {
        fillStat(st, kind, true);
        return 0;
    }
    static const auto real = reinterpret_cast<int (*)(int, const char *, struct stat64 *)>(
        dlsym(RTLD_NEXT, "__xstat64"));
    return real(version, path, st);
}

int __lxstat(int version, const char *path, struct stat *st)
{
    if (const Path kind = pathKind(path); simulated(kind)) {
        fillStat(st, kind, false);
        return 0;
    }
    static const auto real =
        reinterpret_cast<int (*)(int, const char *, struct stat *)>(dlsym(RTLD_NEXT, "__lxstat"));
    return real(version, path, st);
}

int __lxstat64(int version, const char *path, struct stat64 *st)
{
    if (const Path kind = pathKind(path); simulated(kind)) {
        fillStat(st, kind, false);
        return 0;
    }
    static const auto real = reinterpret_cast<int (*)(int, const char *, struct stat64 *)>(
        dlsym(RTLD_NEXT, "__lxstat64"));
    return real(version, path, st);
}

int __fxstat(int version, int fd, struct stat *st)
{
    // Answers as fstat() does, for programs whose calls still come through this entry point.
    if (isDevice(fd)) {
        fillStat(st, Path::Device, true);
        return 0;
    }
    static const auto real =
        reinterpret_cast<int (*)(int, int, struct stat *)>(dlsym(RTLD_NEXT, "__fxstat"));
    return real(version, fd, st);
}

int __fxstat64(int version, int fd, struct stat64 *st)
{
    if (isDevice(fd)) {
        fillStat(st, Path::Device, true);
        return 0;
    }
    static const auto real =
        reinterpret_cast<int (*)(int, int, struct stat64 *)>(dlsym(RTLD_NEXT, "__fxstat64"));
    return real(version, fd, st);
}

int access(const char *path, int mode)
{
    if (simulated(pathKind(path))) {
        // The device can be read and written but not executed. F_OK is 0 and has no X_OK bit, so a
        // test for existence succeeds.
        if (mode & X_OK) {
            errno = EACCES;
            return -1;
        }
        return 0;
    }
    REAL(access);
    return real(path, mode);
}

int faccessat(int dirfd, const char *path, int mode, int flags)
{
    // The path is absolute here, so access() above gives the same answer without the directory;
    // flags are not needed for a fixed one.
    if (simulated(pathKindAt(dirfd, path)))
        return access(path, mode);
    REAL(faccessat);
    return real(dirfd, path, mode, flags);
}

int euidaccess(const char *path, int mode)
{
    if (simulated(pathKind(path)))
        return access(path, mode);
    REAL(euidaccess);
    return real(path, mode);
}

int eaccess(const char *path, int mode)
{
    // Another name for the same call, so it goes through the function above and gets the same
    // treatment of the device.
    return euidaccess(path, mode);
}

char *realpath(const char *path, char *resolved)
{
    if (simulated(pathKind(path)))
        return resolvedDevice(resolved);
    REAL(realpath);
    return real(path, resolved);
}

char *__realpath_chk(const char *path, char *resolved, size_t resolvedLength)
{
    // kDevice has 8 characters and needs a ninth byte for its terminator. A smaller buffer is left
    // to the next definition, which makes its own check of the length.
    if (simulated(pathKind(path)) && (!resolved || resolvedLength > std::strlen(kDevice)))
        return resolvedDevice(resolved);
    static const auto real = reinterpret_cast<char *(*)(const char *, char *, size_t)>(
        dlsym(RTLD_NEXT, "__realpath_chk"));
    return real(path, resolved, resolvedLength);
}

char *canonicalize_file_name(const char *path)
{
    // Takes no buffer, so the result is a fresh string that the caller frees.
    if (simulated(pathKind(path)))
        return strdup(kDevice);
    REAL(canonicalize_file_name);
    return real(path);
}

ssize_t readlink(const char *path, char *buffer, size_t size)
{
    if (const Path kind = pathKind(path); simulated(kind)) {
        // The device is no link, and readlink() answers EINVAL for a file that exists but is not
        // one.
        if (kind == Path::Device) {
            errno = EINVAL;
            return -1;
        }
        // The target is relative to /dev, where the link lies. As readlink() does, this cuts to
        // the buffer and adds no terminator: a size of 2 gives "sr" and returns 2.
        const size_t n = std::min<size_t>(size, 3);
        std::memcpy(buffer, "sr0", n);
        return static_cast<ssize_t>(n);
    }
    REAL(readlink);
    return real(path, buffer, size);
}

ssize_t readlinkat(int dirfd, const char *path, char *buffer, size_t size)
{
    // An absolute path needs no directory, so readlink() above serves both, the EINVAL for the
    // device included.
    if (simulated(pathKindAt(dirfd, path)))
        return readlink(path, buffer, size);
    REAL(readlinkat);
    return real(dirfd, path, buffer, size);
}

}  // extern "C"
