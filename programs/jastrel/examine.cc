// The log's reading loop: each entry's head and arguments through the
// engine's entry reader, its name or row through read_string, the filters,
// the printed lines, the row file and the counts.
#include <fcntl.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/cli/shown.h"
#include "programs/jastrel/jastrel.h"
#include "programs/jastrel/replay.h"
#include "programs/jastrel/table_names.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"

namespace {

// The key cache the replayed tables share.
constexpr uint32_t kKeyCacheBlock = 1024;
constexpr size_t kKeyCacheBytes = 8388600;
// A name or row is read in pieces of at least this many bytes, each piece
// allocated only once the ones before it arrived: a length the log does
// not hold never costs more than twice what it does hold.
constexpr size_t kFirstPiece = 65536;

enum class step { kNext, kEnd, kFail };

// The name of a failed re-open in command_name.
constexpr int kReopen = 7;

// What one run of examine_log works on.
struct log_reader {
  jastrel_state* state = nullptr;
  const jastrel_options* options = nullptr;  // state->options
  io_cache cache;
  log_file_table files;
  table_folder folder;
  FILE* write_file = nullptr;
  char** tables = nullptr;   // the table list, empty when none
  int32_t files_open = 0;    // tables open in update mode
  uint64_t number = 1;       // number of the current entry
  uchar* text = nullptr;     // the current entry's name or row
  size_t text_size = 0;      // bytes allocated at text, kept from entry to entry
  bool refused = false;      // a table was refused: the run fails at its end
};

bool no_table_list(const log_reader& reader) { return !reader.tables[0]; }

// The entry counts and prints only when it passes the table list.
bool passes_list(const log_reader& reader, const log_file_info* found) {
  return no_table_list(reader) || (found && found->used);
}

bool printable(const log_reader& reader, const log_file_info* found) {
  return reader.options->verbose && !reader.options->record_pos_file && passes_list(reader, found);
}

bool row_selected(const log_reader& reader, const log_file_info* found, uint32_t pos) {
  const jastrel_options& options = *reader.options;
  if (options.record_pos_file &&
      ((options.record_pos != -1 && static_cast<int64_t>(pos) != options.record_pos) ||
       cmp_filename(found, options.record_pos_file)))
    return false;
  return passes_list(reader, found);
}

log_file_info file_key(uint32_t process, uint32_t file_id) {
  log_file_info key{};
  key.process = process;
  key.file_id = file_id;
  return key;
}

bool replayed(const log_reader& reader, const log_file_info* found) {
  return reader.options->update && found && !found->closed;
}

const char* name_of(const log_file_info* found) { return found ? found->show_name : "Unknown"; }

// Reads n bytes of the log: 0, or 1 with wz_errno -1 for a log that ends
// first (a system error keeps its own number).
int read_log_bytes(io_cache* cache, uchar* to, size_t n) {
  if (!wz_b_read(cache, to, n)) return 0;
  if (cache->error >= 0) wz_errno = -1;
  return 1;
}

step fatal(const log_reader& reader, int expected, int command, const char* table) {
  replay_fatal(reader.state, expected, command, table);
  return step::kFail;
}

step log_read_error(const log_reader& reader) {
  fflush(reader.state->out);
  fprintf(reader.state->err, "Got error %d when reading from logfile\n", wz_errno);
  return step::kFail;
}

bool listed(char** tables, const std::string& name) {
  for (char** table = tables; *table; table++)
    if (name == *table) return true;
  return false;
}

step open_entry(log_reader& reader, const isam_log_entry& entry, log_file_info* found) {
  const jastrel_options& options = *reader.options;
  jastrel_state* state = reader.state;
  const isam_log_head& head = entry.head;
  if (found)
    fprintf(state->out,
            "\nWarning: %s is opened with same process and filenumber\n"
            "Maybe you should use the -P option ?\n",
            shown_name(state->out, found->show_name).c_str());
  log_file_info file_info = file_key(options.opt_processes ? head.process : 0, head.file_id);
  // The name ends at its first NUL; backslashes become slashes.  It is
  // the entry's own; the text stays for the rows.
  char* log_name = wz_strdup(reinterpret_cast<const char*>(reader.text), WZ_REPORT);
  if (!log_name) return step::kFail;
  std::replace(log_name, log_name + strlen(log_name), '\\', '/');
  file_info.log_name = log_name;

  std::string name = table_name(options, log_name);
  file_info.instance = next_instance(&reader.files, log_name);
  // Room for "<" the instance ">" and the NUL.
  const size_t show_size = name.size() + 2 + 11 + 1;
  file_info.show_name = static_cast<char*>(wz_malloc(show_size, WZ_REPORT));
  if (!file_info.show_name) {
    file_info_free(&file_info, TREE_FREE_ELEMENT, nullptr);
    return step::kFail;
  }
  if (file_info.instance > 1)
    snprintf(file_info.show_name, show_size, "%s<%d>", name.c_str(), file_info.instance);
  else
    snprintf(file_info.show_name, show_size, "%s", name.c_str());
  file_info.last_access = static_cast<uint32_t>(reader.number);
  file_info.closed = 1;
  file_info.used = no_table_list(reader) || listed(reader.tables, name);
  // Opening the tables the log names is the job; opening them outside the
  // replay's folder is not.  A refused table is neither opened nor used,
  // and fails the run.
  std::string open_name;
  if (options.update && file_info.used &&
      !replay_table_name(state, &reader.folder, log_name, &open_name)) {
    file_info.used = 0;
    reader.refused = true;
  }

  if (options.update && file_info.used) {
    file_info.open_name = wz_strdup(open_name.c_str(), WZ_REPORT);
    if (!file_info.open_name) {
      file_info_free(&file_info, TREE_FREE_ELEMENT, nullptr);
      return step::kFail;
    }
    // A failure is reported on the table being opened, before its names go.
    if (reader.files_open >= options.max_files) {
      if (close_some_file(&reader.files)) {
        fatal(reader, head.result, ISAM_LOG_OPEN, file_info.show_name);
        file_info_free(&file_info, TREE_FREE_ELEMENT, nullptr);
        return step::kFail;
      }
      reader.files_open--;
    }
    const replay_open opened =
        open_replay_table(state, &reader.folder, log_name, open_name.c_str(), &file_info.handle);
    if (opened == replay_open::kFailed) {
      fatal(reader, head.result, ISAM_LOG_OPEN, file_info.show_name);
      file_info_free(&file_info, TREE_FREE_ELEMENT, nullptr);
      return step::kFail;
    }
    if (opened == replay_open::kRefused) {
      file_info.used = 0;
      reader.refused = true;
    }
  }
  if (options.update && file_info.used) {
    file_info.closed = 0;
    reader.files_open++;
    file_info.record_buffer = static_cast<uchar*>(
        wz_malloc(file_info.handle->share->base.record_length, WZ_REPORT));
    if (!file_info.record_buffer) {
      file_info_free(&file_info, TREE_FREE_ELEMENT, nullptr);
      reader.files_open--;
      return step::kFail;
    }
  }

  if (!add_file(&reader.files, &file_info)) {
    file_info_free(&file_info, TREE_FREE_ELEMENT, nullptr);
    return step::kFail;
  }
  if (file_info.used) {
    if (options.verbose && !options.record_pos_file)
      printf_log(state, "%s: open -> %d", file_info.show_name, head.file_id);
    state->com_count[ISAM_LOG_OPEN].used++;
    if (head.result) state->com_count[ISAM_LOG_OPEN].errors++;
  }
  // A key already in the table keeps its first entry (the tree kept it
  // and counted the key up): this one's table, buffer and names go.
  if (found) {
    if (!file_info.closed) reader.files_open--;
    file_info_free(&file_info, TREE_FREE_ELEMENT, nullptr);
  }
  return step::kNext;
}

step row_entry(log_reader& reader, const isam_log_entry& entry, log_file_info* found) {
  const uint32_t pos = entry.args.value;
  const int command = entry.head.command;
  if (row_selected(reader, found, pos)) {
    if (reader.write_file &&
        wz_fwrite(reader.write_file, reader.text, entry.body_length,
                  WZ_ALL_OR_ERROR | WZ_WAIT_IF_FULL | WZ_REPORT))
      return step::kFail;
    if (reader.options->verbose)
      printf_log(reader.state, "%s: %s at %" PRIu32 ", length=%" PRIu32 " -> %d",
                 name_of(found), command_name[command], pos, entry.args.length,
                 entry.head.result);
  }
  step done = step::kNext;
  if (replayed(reader, found) && replay_row(reader.state, found, command, pos, reader.text,
                                            entry.body_length, entry.head.result))
    done = step::kFail;
  return done;
}

step do_entry(log_reader& reader, const isam_log_entry& entry, log_file_info* found) {
  jastrel_state* state = reader.state;
  const isam_log_head& head = entry.head;
  switch (head.command) {
    case ISAM_LOG_OPEN:
      return open_entry(reader, entry, found);
    case ISAM_LOG_WRITE:
    case ISAM_LOG_UPDATE:
      return row_entry(reader, entry, found);
    case ISAM_LOG_DELETE:
      if (reader.options->verbose && row_selected(reader, found, entry.args.value))
        printf_log(state, "%s: %s at %" PRIu32 " -> %d", name_of(found),
                   command_name[head.command], entry.args.value, head.result);
      if (replayed(reader, found) && replay_delete(state, found, entry.args.value, head.result))
        return step::kFail;
      return step::kNext;
    case ISAM_LOG_CLOSE:
      if (printable(reader, found))
        printf_log(state, "%s: %s -> %d", name_of(found), command_name[head.command],
                   head.result);
      if (found) {
        if (!found->closed) reader.files_open--;
        // The close writes what the replay's lock kept back.  The entry,
        // its name with it, is gone afterwards: a failure names the table
        // by the copy it leaves.
        std::string failed;
        if (remove_file(&reader.files, found, &failed))
          return fatal(reader, 0, ISAM_LOG_CLOSE, failed.c_str());
      }
      return step::kNext;
    case ISAM_LOG_EXTRA:
      if (printable(reader, found))
        printf_log(state, "%s: %s(%d) -> %d", name_of(found), command_name[head.command],
                   static_cast<int32_t>(entry.args.value), head.result);
      if (replayed(reader, found))
        replay_extra(state, &reader.files, found, entry.args.value, head.result);
      return step::kNext;
    case ISAM_LOG_LOCK:
      if (printable(reader, found))
        printf_log(state, "%s: %s(%d) -> %d\n", name_of(found), command_name[head.command],
                   static_cast<int32_t>(entry.args.value), head.result);
      if (replayed(reader, found) &&
          replay_lock(state, &reader.files, found, entry.args.value, head.result))
        return step::kFail;
      return step::kNext;
    default:
      return step::kNext;
  }
}

// Opens again a table closed for room.  With max_files tables open, the
// least recently used one is closed first; with fewer (tables were closed
// since), the table is only opened and counts as one more.
// A table refused by the checks of its open stays closed and fails the
// run at its end.
int reopen(log_reader& reader, log_file_info* file_info) {
  const bool full = reader.files_open >= reader.options->max_files;
  const int opened = full ? reopen_closed_file(&reader.files, file_info)
                          : open_closed_file(&reader.files, file_info);
  if (opened == 1) return 1;
  if (full) reader.files_open--;
  if (opened == kOpenRefused)
    reader.refused = true;
  else
    reader.files_open++;
  return 0;
}

// Reads and handles one entry.
step next_entry(log_reader& reader) {
  const jastrel_options& options = *reader.options;
  jastrel_state* state = reader.state;
  uchar head_bytes[ISAM_LOG_HEAD_LENGTH + ISAM_LOG_MAX_ARGS_LENGTH];
  // A log that ends, also inside a head, ends normally; a read that fails
  // (a log that is a folder, an I/O error) is the log's read error.
  if (wz_b_read(&reader.cache, head_bytes, ISAM_LOG_HEAD_LENGTH))
    return reader.cache.error < 0 ? log_read_error(reader) : step::kEnd;
  state->jastrel_filepos = static_cast<uint32_t>(wz_b_tell(&reader.cache) - ISAM_LOG_HEAD_LENGTH);
  isam_log_entry entry;
  isam_log_entry_read(head_bytes, ISAM_LOG_HEAD_LENGTH, &entry);
  const isam_log_head& head = entry.head;
  state->jastrel_process = head.process;

  log_file_info* found =
      find_file(&reader.files, options.opt_processes ? head.process : 0, head.file_id);
  if (found) {
    touch_file(&reader.files, found, static_cast<uint32_t>(reader.number));
    if (options.update && found->used && found->closed && reopen(reader, found))
      return fatal(reader, 0, kReopen, found->show_name);
  }

  if (head.command <= ISAM_LOG_LAST_COMMAND && head.command != ISAM_LOG_OPEN &&
      passes_list(reader, found)) {
    state->com_count[head.command].used++;
    if (head.result) state->com_count[head.command].errors++;
  }
  if (entry.fault == log_entry_fault::kUnknownCommand) {
    fflush(state->out);
    fprintf(state->err, "Error: found unknown command %d in logfile, aborted\n",
            head.command);
    return step::kFail;
  }
  if (entry.fault == log_entry_fault::kArgumentsCut) {
    if (read_log_bytes(&reader.cache, head_bytes + ISAM_LOG_HEAD_LENGTH,
                       static_cast<size_t>(entry.length) - ISAM_LOG_HEAD_LENGTH))
      return log_read_error(reader);
    isam_log_entry_read(head_bytes, static_cast<size_t>(entry.length), &entry);
  }
  if (head.command == ISAM_LOG_OPEN || head.command == ISAM_LOG_WRITE ||
      head.command == ISAM_LOG_UPDATE) {
    if (read_string(&reader.cache, &reader.text, &reader.text_size,
                    static_cast<size_t>(entry.body_length)))
      return log_read_error(reader);
  }
  return do_entry(reader, entry, found);
}

}  // namespace

int read_string(io_cache* file, uchar** text, size_t* size, size_t length) {
  // A text that holds the bytes takes them where it is.
  if (*text && length < *size) {
    if (read_log_bytes(file, *text, length)) {
      wz_no_flags_free(*text);
      *text = nullptr;
      *size = 0;
      return 1;
    }
    (*text)[length] = 0;
    return 0;
  }
  wz_no_flags_free(*text);
  *text = nullptr;
  *size = 0;
  uchar* to = nullptr;
  size_t have = 0;
  do {
    size_t piece = std::min(length - have, std::max(have, kFirstPiece));
    uchar* grown = static_cast<uchar*>(wz_realloc(to, have + piece + 1, WZ_REPORT | WZ_ALLOW_NULL));
    if (!grown) {
      wz_no_flags_free(to);
      return 1;
    }
    to = grown;
    if (read_log_bytes(file, to + have, piece)) {
      wz_no_flags_free(to);
      return 1;
    }
    have += piece;
  } while (have < length);
  to[length] = 0;
  *text = to;
  *size = length + 1;
  return 0;
}

int examine_log(jastrel_state* state, const char* file_name, char** tables) {
  const jastrel_options& options = *state->options;
  std::fill(std::begin(state->com_count), std::end(state->com_count), command_count{});
  state->re_open_count = 0;
  int fd = wz_open(file_name, O_RDONLY, WZ_REPORT);
  if (fd < 0) return 1;
  log_reader reader;
  reader.state = state;
  reader.options = &options;
  reader.tables = tables;
  if (options.write_filename &&
      !(reader.write_file = wz_fopen(options.write_filename, O_WRONLY, WZ_REPORT))) {
    wz_close(fd, 0);
    return 1;
  }
  int result = 0;
  const uint32_t offset =
      static_cast<uint32_t>(std::min<uint64_t>(options.start_offset, UINT32_MAX));
  if (init_io_cache(&reader.cache, fd, 0, IO_READ, offset, false, 0)) {
    if (reader.write_file) wz_fclose(reader.write_file, 0);
    wz_close(fd, 0);
    return 1;
  }
  init_file_tree(&reader.files);
  reader.files.state = state;
  reader.files.folder = &reader.folder;
  init_key_cache(dflt_key_cache, kKeyCacheBlock, kKeyCacheBytes, 0, 0);

  if (options.number_of_commands != 0) {
    for (;;) {
      step done = next_entry(reader);
      if (done == step::kFail) result = 1;
      if (done != step::kNext || reader.number == options.number_of_commands) break;
      reader.number++;
    }
  }

  // The tables are closed (their changed key pages and state written)
  // before the key cache goes.
  std::string failed;
  if (delete_file_tree(&reader.files, &failed) && result == 0)
    result = replay_fatal(state, 0, ISAM_LOG_CLOSE, failed.c_str());
  state->re_open_count = reader.files.re_open_count;
  if (reader.refused) result = 1;
  end_key_cache(dflt_key_cache, false);
  wz_no_flags_free(reader.text);
  end_io_cache(&reader.cache);
  wz_close(fd, 0);
  if (reader.write_file && wz_fclose(reader.write_file, WZ_REPORT) && result == 0) result = 1;
  return result;
}
