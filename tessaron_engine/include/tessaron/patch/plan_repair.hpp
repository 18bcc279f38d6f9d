// Repair planning: the corrupt chunks one verification pass found, turned
// into the work list of one repair download.
//
// Every corrupt place of a chunk becomes a read request written back at that
// same place (the repair downloads into the installed files themselves), so
// the plan has no move records, requires no disk space (the files were
// allocated before the first verification) and is never resumed.
//
// Order and counting: the files are walked in key order and their chunks in
// file order; a corrupt hash is planned once, at its first occurrence, with
// every one of its corrupt places in the order verification listed them. Its
// compressed size is that of the manifest chunk met there (its size when the
// manifest gives 0). Places of size 0 are dropped. Hashes that no file of
// `files` holds plan nothing.
//
// Thread rule: a pure function of its inputs; runs on the repair's thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tessaron/manifest/chunk_hash.hpp"
#include "tessaron/manifest/file.hpp"
#include "tessaron/patch/chunk_location.hpp"
#include "tessaron/patch/plan.hpp"

namespace tessaron::patch::plan {

// Chunk hash -> the places where verification found it corrupt.
using CorruptChunks = std::map<manifest::ChunkHash, std::vector<ChunkLocation>>;

// The repair download of `corrupt_chunks` over `files` (relative path ->
// File, the files being repaired). Never throws except std::bad_alloc.
Plan plan_repair(const CorruptChunks& corrupt_chunks, const std::map<std::string, manifest::File>& files);

}  // namespace tessaron::patch::plan
