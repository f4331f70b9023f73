#pragma once

// A file layer over SQLite's default one that writes all the frames of one
// commit to the write-ahead log with one system call instead of two a
// frame. SQLite writes each frame's 24-byte header and then its page, and
// the frames of a commit back to back before anything else; every commit of
// the store's autocommit upserts writes several frames, and each system call
// also costs whatever watches the file system. The frames are held until the
// page of the commit's last frame arrives, and any other call on the file
// writes them first: nothing is held once a commit is written, so a commit
// is on file (and seen by other connections) as soon as SQLite says it is.

namespace nolt_store::sqlite {

// The layer's name for sqlite3_open_v2, registered on first use (safe from
// any thread); null when registration failed (the default layer serves then).
const char* frame_writes_vfs();

}  // namespace nolt_store::sqlite
