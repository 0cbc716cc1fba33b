/*
 * Works out which architecture a bridged plug-in needs, finds and starts a matching Hostling, and
 * lets bridged copies in one workstation process share it. Copies coordinate only through a record
 * file per process and architecture in the meeting folder, which holds the Hostling's process ID,
 * port and user count under an exclusive flock. acquire joins or replaces that Hostling and counts
 * up, release counts down and removes the record at zero, and forget and kill drop a record whose
 * Hostling can no longer serve. startOwn starts an unshared Hostling that no record names. Records
 * left by ended workstation processes are swept before each start or join.
 */
#include "SharedHostling.h"
#include "MonotonicClock.h"
#include "Folders.h"
#include "SpawnedProcess.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qarn
{

namespace
{
    /** Reads the ELF class and machine of a file. */
    SharedHostling::Architecture elfArchitecture (const juce::File& file)
    {
        juce::FileInputStream in (file);

        if (! in.openedOk())
            return SharedHostling::Architecture::unknown;

        // Twenty bytes cover the identification bytes and the 16-bit machine field at offsets 18
        // and 19; a shorter file or one without the ELF magic counts as unknown.
        juce::uint8 header[20] = {};

        if (in.read (header, (int) sizeof (header)) != (int) sizeof (header)
             || header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
            return SharedHostling::Architecture::unknown;

        // The machine field is read as little-endian, and the class byte at offset 4 must agree
        // with it: 32-bit class with machine 3, or 64-bit class with machine 62. Any other
        // combination is unknown.
        const auto machine = (int) header[18] | ((int) header[19] << 8);

        if (header[4] == 1 && machine == 3)
            return SharedHostling::Architecture::i386;

        if (header[4] == 2 && machine == 62)
            return SharedHostling::Architecture::x86_64;

        return SharedHostling::Architecture::unknown;
    }

    /** Starts a program with its output discarded and none of the workstation's
        open files; returns its process ID or 0. */
    pid_t spawn (const juce::StringArray& commandLine, juce::String& error)
    {
        // An empty command line starts nothing and returns 0 without touching error.
        if (commandLine.isEmpty())
            return 0;

        // Nothing of the workstation goes with it: no open file, no blocked
        // signal and no signal handling of its own.
        SpawnedProcess::Options options;
        options.input = SpawnedProcess::Options::Stream::nullDevice;
        options.output = SpawnedProcess::Options::Stream::nullDevice;
        options.error = SpawnedProcess::Options::Stream::nullDevice;
        options.closeOtherFiles = true;
        options.clearSignalMask = true;
        options.defaultSignals = SpawnedProcess::Options::DefaultSignals::all;

        pid_t pid = 0;
        const int result = SpawnedProcess::spawn (commandLine, options, pid);

        if (result != 0)
        {
            // The nonzero result is treated as an errno value and turned into text with strerror.
            error = "cannot run " + commandLine[0] + ": " + juce::String (strerror (result));
            return 0;
        }

        return pid;
    }

    // Binds a loopback socket to port 0 so that the kernel picks an unused port, then reads that
    // choice back. The socket is closed before Hostling binds the port, so the port is only known
    // to be free at this moment.
    int findFreePort()
    {
        const int s = ::socket (AF_INET, SOCK_STREAM, 0);

        if (s < 0)
            return 0;

        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof (address);
        int port = 0;

        if (::bind (s, (sockaddr*) &address, sizeof (address)) == 0
             && ::getsockname (s, (sockaddr*) &address, &length) == 0)
            port = ntohs (address.sin_port);

        ::close (s);
        // 0 means no port was obtained; launch reports that as an error.
        return port;
    }

    /** The locked record file of this process's Hostling for one
        architecture, in the meeting folder of this user's copies (opened
        without following links, checked to be this user's own). */
    class LockedRecord
    {
    public:
        /** Opens (and with `create`, makes) the record and waits for its lock. */
        LockedRecord (SharedHostling::Architecture architecture, bool create)
        {
            // Without a meeting folder that passes Folders' check there is no record, and problem
            // holds the reason Folders gave.
            folderDescriptor = Folders::openMeetingFolder (problem);

            if (folderDescriptor < 0)
                return;

            // The name joins this workstation process's ID and the architecture, e.g. 4242-x86_64.
            // Copies in the same process meet at one record per architecture, and
            // removeRecordsOfEndedProcesses can read the owner from the part before the dash.
            name = (juce::String ((int) getpid()) + "-" + SharedHostling::nameOf (architecture)).toStdString();

            // The last instance removes the record while it holds the lock; a
            // copy that waited for that lock then holds a file nobody else
            // finds, so it opens the record again (without that, two copies
            // each started a Hostling of their own).
            for (;;)
            {
                // O_NOFOLLOW refuses a symbolic link at the name, and mode 0600 limits a newly
                // created record to this user.
                descriptor = ::openat (folderDescriptor, name.c_str(),
                                       O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);

                if (descriptor < 0)
                    break;

                struct stat held {}, named {};

                // The open file must be a regular file owned by this user before the process waits
                // for the lock; flock blocks until the current holder lets go.
                if (::fstat (descriptor, &held) != 0 || ! S_ISREG (held.st_mode) || held.st_uid != getuid()
                     || ::flock (descriptor, LOCK_EX) != 0)
                {
                    ::close (descriptor);
                    descriptor = -1;
                    break;
                }

                // Once the lock is held, the name must still lead to the same device and inode.
                // Otherwise the record was removed or replaced during the wait, so the lock is
                // dropped and the name opened again. Without create, a removed record makes the
                // open fail and the loop end.
                if (::fstatat (folderDescriptor, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0
                     && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
                    break;

                ::flock (descriptor, LOCK_UN);
                ::close (descriptor);
                descriptor = -1;
            }

            // Reached without a descriptor when the open, the ownership check or the lock failed.
            if (descriptor < 0)
                problem = "the record of this process's Hostling in the meeting folder cannot be opened";
        }

        // Lets go of the lock and both descriptors, so the record stays locked for exactly the
        // lifetime of one LockedRecord.
        ~LockedRecord()
        {
            if (descriptor >= 0)
            {
                ::flock (descriptor, LOCK_UN);
                ::close (descriptor);
            }

            if (folderDescriptor >= 0)
                ::close (folderDescriptor);
        }

        bool isOpen() const noexcept    { return descriptor >= 0; }

        /** Why the record could not be opened. */
        juce::String problem;

        // Reads up to 63 bytes into a zeroed buffer, so the text stays terminated. Fields that are
        // missing or unreadable stay 0, which callers take as no Hostling.
        void read (int& processId, int& port, int& count)
        {
            processId = port = count = 0;
            char text[64] = {};
            const auto size = ::pread (descriptor, text, sizeof (text) - 1, 0);

            if (size > 0)
                std::sscanf (text, "%d %d %d", &processId, &port, &count);
        }

        // Truncates first so that a shorter line never keeps the tail of a longer one, e.g. 0 0 0
        // written over 5150 40123 2.
        void write (int processId, int port, int count)
        {
            const auto text = juce::String (processId) + " " + juce::String (port) + " " + juce::String (count) + "\n";
            (void) ::ftruncate (descriptor, 0);
            (void) ::pwrite (descriptor, text.toRawUTF8(), text.getNumBytesAsUTF8(), 0);
        }

        // Removes only the name; a copy that already holds the file open notices through the inode
        // check in the constructor.
        void remove()
        {
            ::unlinkat (folderDescriptor, name.c_str(), 0);
        }

    private:
        std::string name;
        int folderDescriptor = -1, descriptor = -1;
    };

    /** Records left by workstation processes that ended without letting go
        of their Hostling (a crash) are removed. */
    void removeRecordsOfEndedProcesses()
    {
        juce::String problem;
        const auto folderDescriptor = Folders::openMeetingFolder (problem);

        if (folderDescriptor < 0)
            return;

        // fdopendir takes over the descriptor, so from here closedir closes it.
        auto* entries = ::fdopendir (folderDescriptor);

        if (entries == nullptr)
        {
            ::close (folderDescriptor);
            return;
        }

        std::vector<std::string> ended;

        while (auto* entry = ::readdir (entries))
        {
            const juce::String entryName (entry->d_name);
            const auto owner = entryName.upToFirstOccurrenceOf ("-", false, false).getIntValue();

            // Only names of the form digits, dash, rest are considered, so . and .. are skipped.
            // kill with signal 0 probes the owner, and only ESRCH marks it as ended, so a process
            // that exists but cannot be signalled keeps its record.
            if (entryName.containsChar ('-') && entryName.upToFirstOccurrenceOf ("-", false, false).containsOnly ("0123456789")
                 && owner > 0 && ::kill (owner, 0) != 0 && errno == ESRCH)
                ended.push_back (entry->d_name);
        }

        // Removal waits until the directory walk is finished.
        for (auto& entryName : ended)
            ::unlinkat (::dirfd (entries), entryName.c_str(), 0);

        ::closedir (entries);
    }

    /** The process's parent and state from /proc. */
    bool readProcessStat (int processId, int& parent, char& state)
    {
        auto stat = juce::File ("/proc/" + juce::String (processId) + "/stat").loadFileAsString();
        // The command name in the stat line sits in parentheses and may itself hold spaces or
        // parentheses, so fields are taken after the last closing one. For example, 77 (Hostling)
        // S 4242 gives state S and parent 4242. An unreadable file gives an empty text and false.
        auto afterName = stat.fromLastOccurrenceOf (")", false, false).trim();

        if (afterName.isEmpty())
            return false;

        state = (char) afterName[0];
        parent = afterName.substring (1).trim().getIntValue();
        return true;
    }

    // Only a live child of this process counts, so a record naming a process ID now used by
    // another program is neither joined nor killed.
    bool isOwnLiveChild (int processId)
    {
        int parent = 0;
        char state = 0;
        return processId > 0 && readProcessStat (processId, parent, state)
                && parent == (int) getpid() && SharedHostling::isAlive (processId);
    }

   #ifdef QARN_BRIDGE_BUILD_TREE
    // The build tree exists only when QARN_BRIDGE_BUILD_TREE is defined at compile time; otherwise
    // it is an invalid File, which findHostling skips.
    juce::File buildTree()      { return juce::File (QARN_BRIDGE_BUILD_TREE); }
   #else
    juce::File buildTree()      { return {}; }
   #endif
}

//==============================================================================
juce::String SharedHostling::nameOf (Architecture architecture)
{
    switch (architecture)
    {
        case Architecture::x86_64:  return "x86_64";
        case Architecture::i386:    return "i386";
        case Architecture::unknown: break;
    }

    return "unknown";
}

SharedHostling::Architecture SharedHostling::architectureOf (const juce::File& plugin)
{
    // A plain file is judged by its own ELF header.
    if (plugin.existsAsFile())
        return elfArchitecture (plugin);

    if (! plugin.isDirectory())
        return Architecture::unknown;

    // A VST3 bundle names its architecture folder; any other bundle is judged
    // by the first binary inside it.
    const auto contents = plugin.getChildFile ("Contents");

    // x86_64-linux is checked first, so a bundle holding both folders counts as x86_64.
    for (auto [folder, architecture] : { std::pair { "x86_64-linux", Architecture::x86_64 },
                                         std::pair { "i386-linux", Architecture::i386 } })
        if (contents.getChildFile (folder).isDirectory())
            return architecture;

    // Files are walked recursively, and the first one with a recognised header decides.
    for (const auto& entry : juce::RangedDirectoryIterator (plugin, true, "*", juce::File::findFiles))
        if (auto architecture = elfArchitecture (entry.getFile()); architecture != Architecture::unknown)
            return architecture;

    return Architecture::unknown;
}

juce::File SharedHostling::findHostling (Architecture architecture, const juce::File& bundleFolder)
{
    juce::Array<juce::File> bases;
    const auto overridden = juce::SystemStats::getEnvironmentVariable (hostlingFolderVariable, {});

    if (overridden.isNotEmpty())
        bases.add (juce::File (overridden));

    if (bundleFolder != juce::File())
    {
        bases.add (bundleFolder);
        bases.add (bundleFolder.getParentDirectory());
    }

    bases.add (Folders::bridgeBundleFolder());

    if (buildTree() != juce::File())
        bases.add (buildTree());

    for (auto& base : bases)
    {
        juce::Array<juce::File> candidates;

        if (architecture == Architecture::i386)
        {
            candidates.add (base.getChildFile ("bin-i386/Hostling"));
            // A build tree's i386 build sits in a sibling folder: base /src/build gives
            // /src/build-i386/bin/Hostling.
            candidates.add (base.getSiblingFile ("build-i386").getChildFile ("bin/Hostling"));
        }
        else
        {
            candidates.add (base.getChildFile ("bin/Hostling"));
        }

        for (auto& candidate : candidates)
            if (candidate.existsAsFile())
                return candidate;

        // The variable names the one place to look: nothing else is tried.
        if (overridden.isNotEmpty())
            return {};
    }

    return {};
}

bool SharedHostling::kernelRunsI386()
{
    // The static initialiser runs once per process, so the environment variable and the probe are
    // consulted only on the first call.
    static const bool runsI386 = []
    {
        const auto forced = juce::SystemStats::getEnvironmentVariable (i386LaunchVariable, {});

        if (forced == "qemu")     return false;
        if (forced == "direct")   return true;

        // Starting the i386 dynamic loader succeeds exactly when the kernel
        // (itself or through a registered emulator) runs 32-bit programs.
        juce::String error;
        // Only whether the loader could be started counts; its exit status is not looked at, and
        // the wait just collects the process.
        const auto pid = spawn ({ "/lib/ld-linux.so.2", "--version" }, error);

        if (pid <= 0)
            return false;

        int status = 0;
        ::waitpid (pid, &status, 0);
        return true;
    }();

    return runsI386;
}

juce::StringArray SharedHostling::commandLineFor (Architecture architecture, const juce::File& hostling, int port)
{
    juce::StringArray commandLine;

    // If neither qemu path exists, the command line holds only Hostling and the port; launch
    // detects this from its size being below three.
    if (architecture == Architecture::i386 && ! kernelRunsI386())
    {
        for (auto* qemu : { "/usr/bin/qemu-i386", "/usr/bin/qemu-i386-static" })
        {
            if (juce::File (qemu).existsAsFile())
            {
                commandLine.add (qemu);
                break;
            }
        }
    }

    commandLine.add (hostling.getFullPathName());
    commandLine.add (juce::String (port));
    return commandLine;
}

bool SharedHostling::isAlive (int processId)
{
    // Signal 0 only checks existence; failure, whether the process is gone or not ours to signal,
    // counts as dead.
    if (processId <= 0 || ::kill (processId, 0) != 0)
        return false;

    int parent = 0;
    char state = 0;

    // A zombie still answers kill, so state Z or X also counts as ended, and a child of this
    // process is collected without blocking. If the stat file cannot be read, the process counts
    // as alive.
    if (readProcessStat (processId, parent, state) && (state == 'Z' || state == 'X'))
    {
        if (parent == (int) getpid())
            ::waitpid (processId, nullptr, WNOHANG);

        return false;
    }

    return true;
}

namespace
{
    /** The Hostling executable for an architecture, or why there is none. */
    juce::File hostlingFor (SharedHostling::Architecture architecture, const juce::File& bundleFolder, juce::String& error)
    {
        if (architecture == SharedHostling::Architecture::unknown)
        {
            error = "the plug-in's file is neither a 32-bit nor a 64-bit Intel Linux binary";
            return {};
        }

        const auto hostling = SharedHostling::findHostling (architecture, bundleFolder);

        if (hostling == juce::File())
            error = "no " + SharedHostling::nameOf (architecture) + " Hostling was found (set "
                      + juce::String (SharedHostling::hostlingFolderVariable)
                      + " to the folder that holds bin/Hostling and bin-i386/Hostling)";

        return hostling;
    }

    /** Starts Hostling on a free port; the process ID, or 0 with `error`. */
    int launch (SharedHostling::Architecture architecture, const juce::File& hostling, int& port, juce::String& error)
    {
        port = findFreePort();

        if (port <= 0)
        {
            error = "no free TCP port on 127.0.0.1";
            return 0;
        }

        const auto commandLine = SharedHostling::commandLineFor (architecture, hostling, port);

        // An i386 command line of two entries means no qemu was put in front; that is fatal only
        // when the kernel cannot run 32-bit programs itself.
        if (architecture == SharedHostling::Architecture::i386 && commandLine.size() < 3 && ! SharedHostling::kernelRunsI386())
        {
            error = "this machine runs no 32-bit programs and qemu-i386 is not installed";
            return 0;
        }

        return (int) spawn (commandLine, error);
    }
}

SharedHostling::Lease SharedHostling::startOwn (Architecture architecture, const juce::File& bundleFolder,
                                                    juce::String& error)
{
    Lease lease;
    lease.architecture = architecture;
    // The lease is marked as its own before anything can fail, so release returns true for it and
    // neither release, forget nor kill touches any record.
    lease.ownHostling = true;
    const auto hostling = hostlingFor (architecture, bundleFolder, error);

    if (hostling == juce::File())
        return lease;

    // Nothing starts for a copy whose meeting folder fails its check, alone
    // or not: it is where Hostling notes its files and keeps its liveness socket.
    if (const auto folder = Folders::openMeetingFolder (error); folder < 0)
        return lease;
    else
        ::close (folder);

    // Stale records are swept here as in acquire, though this lease itself is never recorded.
    removeRecordsOfEndedProcesses();
    lease.processId = launch (architecture, hostling, lease.port, error);
    lease.startedNow = lease.processId > 0;
    return lease;
}

SharedHostling::Lease SharedHostling::acquire (Architecture architecture, const juce::File& bundleFolder,
                                                   juce::String& error)
{
    Lease lease;
    lease.architecture = architecture;
    const auto hostling = hostlingFor (architecture, bundleFolder, error);

    if (hostling == juce::File())
        return lease;

    // The record's lock is held from here until return, so reading, launching and writing happen
    // with no other copy of this process in between.
    removeRecordsOfEndedProcesses();
    LockedRecord record (architecture, true);

    if (! record.isOpen())
    {
        error = record.problem;
        return lease;
    }

    int processId = 0, port = 0, count = 0;
    record.read (processId, port, count);

    // A record that counts no instance is one that its last instance is
    // leaving (its Hostling is about to end): a new Hostling is started.
    if (count > 0 && port > 0 && isOwnLiveChild (processId))
    {
        // Joining adds one user: record 5150 40123 2 becomes 5150 40123 3, and the lease takes
        // that process and port with startedNow false.
        record.write (processId, port, count + 1);
        lease.processId = processId;
        lease.port = port;
        return lease;
    }

    // Reached with no record, an emptied one, or a Hostling that died or is not this process's
    // child. A failed launch leaves the record unchanged and the lease invalid.
    processId = launch (architecture, hostling, port, error);

    if (processId <= 0)
        return lease;

    record.write (processId, port, 1);
    lease.processId = processId;
    lease.port = port;
    lease.startedNow = true;
    return lease;
}

bool SharedHostling::release (const Lease& lease)
{
    // An invalid lease holds nothing, and false means no last-instance message is due.
    if (! lease.isValid())
        return false;

    // An own Hostling has a single instance, so leaving it always means leaving last.
    if (lease.ownHostling)
        return true;

    LockedRecord record (lease.architecture, false);

    if (! record.isOpen())
        return false;

    int processId = 0, port = 0, count = 0;
    record.read (processId, port, count);

    // A record of another Hostling (this one died and was replaced) is not ours to count down.
    if (processId != lease.processId)
        return false;

    if (count <= 1)
    {
        // Emptied before it goes, for a copy that opened it and waits for the lock.
        record.write (0, 0, 0);
        record.remove();
        return true;
    }

    // Others still use it: 5150 40123 3 becomes 5150 40123 2, and false is returned.
    record.write (processId, port, count - 1);
    return false;
}

void SharedHostling::reap (int processId, int waitMs)
{
    if (processId <= 0)
        return;

    // Polls every 10 ms until the process ends or waitMs passes, then sends SIGKILL to one still
    // alive and collects it without blocking. While polling, isAlive also collects a zombie child.
    const auto deadline = MonotonicClock::deadlineIn (waitMs);

    while (isAlive (processId) && MonotonicClock::nowMs() < deadline)
        juce::Thread::sleep (10);

    if (isAlive (processId))
        ::kill (processId, SIGKILL);

    ::waitpid (processId, nullptr, WNOHANG);
}

void SharedHostling::forget (const Lease& lease)
{
    if (! lease.isValid() || lease.ownHostling)
        return;

    LockedRecord record (lease.architecture, false);
    int processId = 0, port = 0, count = 0;

    if (record.isOpen())
    {
        record.read (processId, port, count);

        // Both the process ID and the port must match, so a record already replaced by another
        // Hostling stays; the process itself is never signalled here.
        if (processId == lease.processId && port == lease.port)
        {
            record.write (0, 0, 0);
            record.remove();
        }
    }
}

void SharedHostling::kill (const Lease& lease)
{
    if (! lease.isValid())
        return;

    if (! lease.ownHostling)
    {
        // A shared lease's record is cleared first so that no copy joins the Hostling about to be
        // killed; only a record naming this lease's process is cleared.
        LockedRecord record (lease.architecture, false);
        int processId = 0, port = 0, count = 0;

        if (record.isOpen())
        {
            record.read (processId, port, count);

            if (processId == lease.processId)
            {
                record.write (0, 0, 0);
                record.remove();
            }
        }
    }

    // SIGKILL goes only to a live child of this process, so a reused process ID is never hit; reap
    // then waits up to a second and collects it.
    if (isOwnLiveChild (lease.processId))
        ::kill (lease.processId, SIGKILL);

    reap (lease.processId, 1000);
}

} // namespace qarn
