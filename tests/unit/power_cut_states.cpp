// The enumeration behind PowerCutStates: for every point of the trace, every
// choice of kept, lost and torn operations that the model allows, replayed
// on the starting files.
#include "power_cut_states.h"

#include <algorithm>
#include <vector>

namespace powercut {

namespace {

constexpr uint64_t kSector = 512;

// How much of a write reached the disk: its first `kept` bytes, and beyond
// them the file either ends (where it was longer before, its old bytes
// stay) or reads as zeros up to the write's end.
struct WriteVariant {
    uint64_t kept;
    bool zeros;
};

// The steps follow the 512-byte boundaries of the file, not of the write, so the first piece may
// be short. A write of 600 bytes at offset 500 ends at 1100: the loop visits 500, 512 and 1024,
// which gives 0, 12 and 524 kept bytes, each with and without zeros, and the whole write is the
// seventh variant.
std::vector<WriteVariant> TornVariants(const FileOp& write)
{
    std::vector<WriteVariant> variants;
    const uint64_t end = write.offset + write.data.size();
    for (uint64_t at = write.offset; at < end; at = (at / kSector + 1) * kSector) {
        variants.push_back({at - write.offset, false});
        variants.push_back({at - write.offset, true});
    }
    variants.push_back({write.data.size(), false});
    return variants;
}

// Step copies a Disk before changing it, so no branch sees another's operations. `names` holds
// indexes into `contents`, which must already have an entry for each inode of the trace, also for
// files created during it.
struct Disk {
    std::map<std::string, int> names;
    std::vector<std::string> contents;

    void ApplyWrite(const FileOp& op, WriteVariant variant)
    {
        std::string& content = contents[op.inode];
        const uint64_t end = op.offset + (variant.zeros ? op.data.size() : variant.kept);
        // Only grows the file, and keeps replace() from throwing on an offset past the end. With
        // 512 of 600 bytes kept at offset 0 of an empty file, the size becomes 512, or 600 with
        // `zeros`.
        if (content.size() < end)
            content.resize(end, '\0');
        content.replace(op.offset, variant.kept, op.data, 0, variant.kept);
    }

    void Apply(const FileOp& op)
    {
        switch (op.kind) {
        case FileOp::Create:
            names[op.name] = op.inode;
            break;
        case FileOp::Truncate:
            contents[op.inode].resize(op.offset, '\0');
            break;
        case FileOp::Write:
            ApplyWrite(op, {op.data.size(), false});
            break;
        case FileOp::Rename:
            // Without this check names[op.name] would add a missing name as inode 0 and give that
            // file to the target.
            if (names.count(op.name)) {
                names[op.to] = names[op.name];
                names.erase(op.name);
            }
            break;
        case FileOp::Unlink:
            names.erase(op.name);
            break;
        case FileOp::FlushFile:
        case FileOp::FlushDirectory:
            break;
        }
    }

    DirectoryState State() const
    {
        DirectoryState state;
        for (const auto& [name, inode] : names)
            state[name] = contents[inode];
        return state;
    }
};

bool IsDirectoryEntry(const FileOp& op)
{
    return op.kind == FileOp::Create || op.kind == FileOp::Rename || op.kind == FileOp::Unlink;
}

std::vector<std::string> NamesTouched(const FileOp& op)
{
    if (op.kind == FileOp::Rename)
        return {op.name, op.to};
    return {op.name};
}

// Whether a flush after `index` and before `cut` puts the operation on the disk.
bool Covered(const std::vector<FileOp>& ops, size_t index, size_t cut)
{
    const FileOp& op = ops[index];
    if (op.kind == FileOp::FlushFile || op.kind == FileOp::FlushDirectory)
        return true;
    // A flush at the cut itself has not happened yet. After create, write, file flush, directory
    // flush, a cut at 3 covers the write but not the create; a cut at 4 covers both.
    for (size_t later = index + 1; later < cut; ++later) {
        if (IsDirectoryEntry(op) && ops[later].kind == FileOp::FlushDirectory)
            return true;
        if (!IsDirectoryEntry(op) && ops[later].kind == FileOp::FlushFile && ops[later].inode == op.inode)
            return true;
    }
    return false;
}

class Enumeration {
public:
    Enumeration(const Trace& trace, size_t cut, std::set<DirectoryState>& states)
        : ops_(trace.ops), cut_(cut), states_(states)
    {
        start_.names = trace.names;
        start_.contents = trace.contents;
    }

    void Run() { Step(0, start_, {}); }

private:
    // Walks the choices depth first. For an uncovered create of "t" and its rename to "a", losing
    // the create puts "t" in lostNames and so rules the rename out; three outcomes remain:
    // neither, the create alone, or both.
    void Step(size_t index, const Disk& disk, const std::set<std::string>& lostNames)
    {
        if (index == cut_) {
            states_.insert(disk.State());
            return;
        }
        const FileOp& op = ops_[index];
        // No look at lostNames is needed: a directory flush that covers this entry covers the
        // earlier ones too, so none of them was lost.
        if (Covered(ops_, index, cut_)) {
            Disk next = disk;
            next.Apply(op);
            Step(index + 1, next, lostNames);
            return;
        }
        // Needs no separate lost branch, since the variants start at 0 kept bytes.
        if (op.kind == FileOp::Write) {
            for (const WriteVariant variant : TornVariants(op)) {
                Disk next = disk;
                next.ApplyWrite(op, variant);
                Step(index + 1, next, lostNames);
            }
            return;
        }
        // Lost.
        std::set<std::string> lost = lostNames;
        if (IsDirectoryEntry(op))
            for (const std::string& name : NamesTouched(op))
                lost.insert(name);
        Step(index + 1, disk, lost);
        // Kept, unless an earlier operation on one of its names was lost.
        if (IsDirectoryEntry(op))
            for (const std::string& name : NamesTouched(op))
                if (lostNames.count(name))
                    return;
        Disk next = disk;
        next.Apply(op);
        Step(index + 1, next, lostNames);
    }

    const std::vector<FileOp>& ops_;
    size_t cut_;
    std::set<DirectoryState>& states_;
    Disk start_;
};

}  // namespace

std::set<DirectoryState> PowerCutStates(const Trace& trace)
{
    std::set<DirectoryState> states;
    // Each cut is enumerated afresh because Covered depends on it; the set merges equal states.
    for (size_t cut = 0; cut <= trace.ops.size(); ++cut)
        Enumeration(trace, cut, states).Run();
    return states;
}

DirectoryState FinalState(const Trace& trace)
{
    Disk disk{trace.names, trace.contents};
    for (const FileOp& op : trace.ops)
        disk.Apply(op);
    return disk.State();
}

}  // namespace powercut
