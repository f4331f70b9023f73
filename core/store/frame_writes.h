#pragma once

// A file layer over SQLite's default one that writes each frame of a
// write-ahead log with one system call instead of two. SQLite writes a
// frame's 24-byte header and then its page, back to back; every commit of
// the store's autocommit upserts writes several frames, and each system
// call also costs whatever watches the file system. The header is held
// until the page that follows it arrives, in the very next call on the
// file, and any other call writes it first: nothing is held once the frame
// is written, so a commit is on file (and seen by other connections) as soon
// as SQLite says it is.

namespace nolt_store::sqlite {

// The layer's name for sqlite3_open_v2, registered on first use (safe from
// any thread); null when registration failed (the default layer serves then).
const char* frame_writes_vfs();

}  // namespace nolt_store::sqlite
