// What the maintenance programs may use of the engine beyond its public
// operations (engine/nisam.h).  The checker and repairer (torvane), the
// compressor (pellund) and the log printer and replayer (jastrel) work
// below those operations: they read and change a table's records and the
// bytes of its files.  A program includes engine/nisam.h and this header
// and no other engine header; each group below says why it is here.  What
// a group offers, and its invariants, its own headers say: a program calls
// it as the engine's modules do, under the same rules (a table's state is
// written back under its lock, on-disk bytes are read through the format
// modules and are untrusted).
//
// Built by: the modules of the headers below.  Tested by: their tests in
// tests/engine/, and the programs' tests.
#pragma once

#include "engine/nisam.h"

// The records: the share, the handle, the state and base and the key
// definitions, which the checks, repairs and sorts read and change; a
// compressed table's decoding trees and row decoders, which the check, the
// description and the packed-row scanner use (and the size of the quick
// decoding tables torvane may set).
#include "engine/nisam_pack.h"
#include "engine/nisam_records.h"

// The formats on disk, decoded and encoded field by field (programs decode
// nothing themselves): the index-file header (the state and base parts
// torvane and pellund write back or read from a file), key pages and the
// cursor over their keys, keys, fixed-length rows, dynamic rows and their
// blocks, the compressed file's header and trees, its rows and the bit
// writer pellund writes them with, and the operations log jastrel reads.
#include "engine/dyn_block_format.h"
#include "engine/dynamic_row_format.h"
#include "engine/header_format.h"
#include "engine/key_format.h"
#include "engine/keypage_format.h"
#include "engine/log_format.h"
#include "engine/pack_bits.h"
#include "engine/pack_header_format.h"
#include "engine/pack_row_format.h"
#include "engine/static_row_format.h"

// Key pages and trees below the handle's operations: pages through the key
// cache (the check reads them as they are, the sorts fetch and write
// them), the bounded walk of a key tree that the check and the two sorts
// share, the search, insertion and deletion of one key (the repairs and
// the row sort rebuild and move keys with them), and a key's values as
// text (the repairs name a duplicate key with it).
#include "engine/key_delete.h"
#include "engine/key_insert.h"
#include "engine/key_print.h"
#include "engine/keypage.h"
#include "engine/page_walk.h"
#include "engine/search.h"

// Rows below the handle's operations, the scanners' helpers: the reader of
// a dynamic row's block chain and the block scanner, with the row buffer a
// chain's row is read into (the data check and the repairs' row scanner
// walk the data file block by block); reads through a record cache (those
// scanners and the packed-row scanner read through a cache of their own);
// the write of a row's blocks (the repair writes each row it keeps); blob
// references (jastrel replays rows with blobs); the row checksum (the data
// check and pellund sum a table's rows with it).
#include "engine/blob.h"
#include "engine/dyn_block.h"
#include "engine/dyn_chain.h"
#include "engine/dynamic_row.h"
#include "engine/record_cache.h"
#include "engine/setup.h"

// Files and locks: the state read and written back under the table's lock
// (the checks and repairs end with it), and the index file replaced under
// an open handle (the sorts put their new index file in use).
#include "engine/index_file.h"
#include "engine/table_lock.h"
