// Error numbers. One list gives the names and, for user programs, the words.
#pragma once

// clang-format off
#define ERROR_NUMBERS(X) \
    X(EPERM, 1, "Operation not permitted") \
    X(ENOENT, 2, "No such file or directory") \
    X(ESRCH, 3, "No such process") \
    X(EINTR, 4, "Interrupted system call") \
    X(EIO, 5, "Input/output error") \
    X(ENXIO, 6, "Device not configured") \
    X(E2BIG, 7, "Argument list too long") \
    X(ENOEXEC, 8, "Not an executable format") \
    X(EBADF, 9, "Bad file descriptor") \
    X(ECHILD, 10, "No child processes") \
    X(EDEADLK, 11, "Deadlock avoided") \
    X(ENOMEM, 12, "Out of memory") \
    X(EACCES, 13, "Permission denied") \
    X(EFAULT, 14, "Bad address") \
    X(ENOTBLK, 15, "Block device required") \
    X(EBUSY, 16, "Device busy") \
    X(EEXIST, 17, "File exists") \
    X(EXDEV, 18, "Cross-device link") \
    X(ENODEV, 19, "Operation not supported by device") \
    X(ENOTDIR, 20, "Not a directory") \
    X(EISDIR, 21, "Is a directory") \
    X(EINVAL, 22, "Invalid argument") \
    X(ENFILE, 23, "Too many open files in system") \
    X(EMFILE, 24, "Too many open files") \
    X(ENOTTY, 25, "Inappropriate ioctl for device") \
    X(ETXTBSY, 26, "Text file busy") \
    X(EFBIG, 27, "File too large") \
    X(ENOSPC, 28, "No space left on device") \
    X(ESPIPE, 29, "Illegal seek") \
    X(EROFS, 30, "Read-only file system") \
    X(EMLINK, 31, "Too many links") \
    X(EPIPE, 32, "Broken pipe") \
    X(EDOM, 33, "Argument out of domain") \
    X(ERANGE, 34, "Result out of range") \
    X(EAGAIN, 35, "Resource temporarily unavailable") \
    X(EINPROGRESS, 36, "Operation now in progress") \
    X(EALREADY, 37, "Operation already in progress") \
    X(ENOTSOCK, 38, "Not a socket") \
    X(EDESTADDRREQ, 39, "Destination address required") \
    X(EMSGSIZE, 40, "Message too long") \
    X(EPROTOTYPE, 41, "Wrong protocol type for socket") \
    X(ENOPROTOOPT, 42, "Protocol option not available") \
    X(EPROTONOSUPPORT, 43, "Protocol not supported") \
    X(ESOCKTNOSUPPORT, 44, "Socket type not supported") \
    X(EOPNOTSUPP, 45, "Operation not supported") \
    X(EPFNOSUPPORT, 46, "Protocol family not supported") \
    X(EAFNOSUPPORT, 47, "Address family not supported") \
    X(EADDRINUSE, 48, "Address already in use") \
    X(EADDRNOTAVAIL, 49, "Address not available") \
    X(ENETDOWN, 50, "Network is down") \
    X(ENETUNREACH, 51, "Network is unreachable") \
    X(ENETRESET, 52, "Connection dropped by network") \
    X(ECONNABORTED, 53, "Connection aborted") \
    X(ECONNRESET, 54, "Connection reset by peer") \
    X(ENOBUFS, 55, "No buffer space available") \
    X(EISCONN, 56, "Socket is already connected") \
    X(ENOTCONN, 57, "Socket is not connected") \
    X(ESHUTDOWN, 58, "Socket is shut down") \
    X(ETOOMANYREFS, 59, "Too many references") \
    X(ETIMEDOUT, 60, "Operation timed out") \
    X(ECONNREFUSED, 61, "Connection refused") \
    X(ELOOP, 62, "Too many levels of symbolic links") \
    X(ENAMETOOLONG, 63, "File name too long") \
    X(EHOSTDOWN, 64, "Host is down") \
    X(EHOSTUNREACH, 65, "No route to host") \
    X(ENOTEMPTY, 66, "Directory not empty") \
    X(EPROCLIM, 67, "Too many processes") \
    X(EUSERS, 68, "Too many users") \
    X(EDQUOT, 69, "Disk quota exceeded") \
    X(ESTALE, 70, "Stale file handle") \
    X(EREMOTE, 71, "Path is remote") \
    X(EBADRPC, 72, "Malformed remote call") \
    X(ERPCMISMATCH, 73, "Wrong remote-call version") \
    X(EPROGUNAVAIL, 74, "Remote program not available") \
    X(EPROGMISMATCH, 75, "Wrong remote program version") \
    X(EPROCUNAVAIL, 76, "Remote procedure not available") \
    X(ENOLCK, 77, "No locks available") \
    X(ENOSYS, 78, "No such system call") \
    X(EFTYPE, 79, "Inappropriate file type or format") \
    X(EAUTH, 80, "Authentication error") \
    X(ENEEDAUTH, 81, "Authentication needed") \
    X(EIDRM, 82, "Identifier removed") \
    X(ENOMSG, 83, "No message of the desired type") \
    X(EOVERFLOW, 84, "Value too large for its type") \
    X(EILSEQ, 85, "Illegal byte sequence") \
    X(ENOTSUP, 86, "Not supported") \
    X(ECANCELED, 87, "Operation cancelled") \
    X(EBADMSG, 88, "Bad message") \
    X(ENODATA, 89, "No data available") \
    X(ENOATTR, 93, "Attribute not found") \
    X(ENOLINK, 95, "Link has been severed") \
    X(EPROTO, 96, "Protocol error")
// clang-format on

#define DEFINE_ERROR_NUMBER(name, value, words) inline constexpr int name = value;
// Turns each row into a constant: X(EPERM, 1, ...) becomes "inline constexpr int EPERM = 1;" and
// the words are dropped. The semicolon is part of the macro, so the rows need no separator.
// ERROR_NUMBERS itself stays defined, and another macro passed to it can build a table of the
// words from the same rows. Such a table must allow for holes, as 90 to 92 and 94 are not used and
// 96 is the highest. A name entered twice does not compile, but a number entered twice goes
// unnoticed here.
ERROR_NUMBERS(DEFINE_ERROR_NUMBER)
#undef DEFINE_ERROR_NUMBER

inline constexpr int EWOULDBLOCK = EAGAIN;

// Verdicts that travel like errors inside the kernel and never reach a program.
inline constexpr int EJUSTRETURN = -2; // the handler has set the user registers itself
// Negative like the other verdicts, so it cannot equal a number from the list, which starts at 1,
// or 0. Code that hands a call's result to the program has to pick these values out first. EINTR,
// by contrast, ends the call with an error that the program sees.
inline constexpr int ERESTART = -3;    // run the call again once the signal is handled
// Differs from ENOTTY, which is a final answer for the program: this one lets the search go on.
// Whoever asks the last layer needs a real error number for the case that it passes too, as this
// value must stay in the kernel.
inline constexpr int EPASSON = -4;     // not my ioctl: ask the next layer
// The verdict takes up the return value, so the descriptor's number has to travel separately, in
// the thread. The note must be in place before this is returned.
inline constexpr int EDUPFD = -5;      // open: duplicate the descriptor noted in the thread
// With descriptor 3 noted and 5 as the new one, a duplicate leaves 3 and 5 on the same open file,
// while a move leaves only 5. The two need separate verdicts because the note holds just the
// descriptor, not what to do with it.
inline constexpr int EMOVEFD = -6;     // open: move the descriptor noted in the thread
