/* The floors of whole owl processes: the same system and SQLite calls in a
 * plain C program, linked as a C program links (SQLite shared).
 *   process_floor send OWLERY PERCH FROM BODY  the registry lookup that
 *       finds no row, then the spool insert and the mail marker
 *   process_floor take OWLERY PERCH  every pending message written out as
 *       owl inbox prints it, marked delivered and given its delivery receipt
 *       in one write transaction, the marker removed when nothing is left
 *   process_floor list OWLERY  every perch's spool opened as the stores open
 *       it and its pending messages counted
 * Each store is opened as the system opens its stores: busy timeout, the
 * journal-mode read (WAL), full synchronous writes, the table's CREATE. */
#include <dirent.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Stands in for whole owl runs by making their SQLite and file calls directly, one mode per
   process. The modes share no memory, only what lies on disk: message rows in a perch's spool and
   the marker file beside it. A send commits its row before it raises the marker, and a take holds
   the spool's write lock while it prints, marks, removes the marker and commits. Each store is
   reached through open_store, which gives a ready connection or NULL. The mode's return value
   becomes the exit status. */
static const char* const kSpoolSchema =
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT "
    "NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT "
    "0, delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)";
/* The id is the primary key, so the lookup in send can match one row at most. */
static const char* const kRegistrySchema =
    "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER "
    "NOT NULL, started TEXT NOT NULL)";
/* Keyed by message, so a message has one receipt at most; the INSERT OR IGNORE in take leaves an
   earlier receipt as it was. */
static const char* const kReceiptsSchema =
    "CREATE TABLE IF NOT EXISTS receipts (message_id INTEGER PRIMARY KEY, shown_at INTEGER NOT "
    "NULL, way TEXT NOT NULL)";
/* Shared by take and list, which bind ?1 to the current time in Unix seconds. A ttl of 0 or less
   never expires. A message created at 1000 with a ttl of 60 is still pending at 1060, since the
   bound is inclusive, and no longer at 1061. */
static const char* const kPending =
    "delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

/* Creates the file and table when they are absent. The caller owns the connection and must close
   it; on NULL there is nothing to close. */
static sqlite3* open_store(const char* file, const char* schema) {
  sqlite3* db = NULL;
  if (sqlite3_open_v2(
          file, &db,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
          NULL) != SQLITE_OK) {
    /* SQLite usually hands back a handle even when opening fails, and it must be closed; closing
       NULL does nothing. */
    sqlite3_close(db);
    return NULL;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* mode = NULL;
  int wal = 0;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode, NULL) == SQLITE_OK &&
      sqlite3_step(mode) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(mode, 0);
    /* Compared before the finalize, which ends the life of the column's text. */
    wal = text != NULL && strcmp((const char*)text, "wal") == 0;
  }
  sqlite3_finalize(mode);
  /* WAL mode is stored in the database file, so the switch is needed only until one opening has
     made it. The synchronous setting belongs to the connection and is made each time. */
  if ((!wal && sqlite3_exec(db, "PRAGMA journal_mode=WAL", NULL, NULL, NULL) != SQLITE_OK) ||
      sqlite3_exec(db, "PRAGMA synchronous=FULL", NULL, NULL, NULL) != SQLITE_OK ||
      sqlite3_exec(db, schema, NULL, NULL, NULL) != SQLITE_OK) {
    sqlite3_close(db);
    return NULL;
  }
  return db;
}

static int send(const char* owlery, const char* perch, const char* from, const char* body) {
  char path[4096];
  snprintf(path, sizeof path, "%s/registry.db", owlery);
  sqlite3* registry = open_store(path, kRegistrySchema);
  if (registry == NULL) return 1;
  sqlite3_stmt* lookup = NULL;
  /* Success here means SQLITE_DONE on the first step, that is, no row. A perch that is registered
     gives SQLITE_ROW, and send returns 1 without queueing anything. */
  int ok = sqlite3_prepare_v2(registry, "SELECT address, pid FROM agents WHERE id = ?1", -1,
                              &lookup, NULL) == SQLITE_OK &&
           sqlite3_bind_text(lookup, 1, perch, -1, SQLITE_STATIC) == SQLITE_OK &&
           sqlite3_step(lookup) == SQLITE_DONE;
  sqlite3_finalize(lookup);
  sqlite3_close(registry);
  if (!ok) return 1;
  snprintf(path, sizeof path, "%s/%s/spool.db", owlery, perch);
  sqlite3* db = open_store(path, kSpoolSchema);
  if (db == NULL) return 1;
  sqlite3_stmt* insert = NULL;
  /* No transaction is open, so the insert commits by itself when the step returns SQLITE_DONE.
     SQLITE_STATIC makes no copy; the texts come from argv and outlive the statement. */
  ok = sqlite3_prepare_v2(db,
                          "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                          "deferred) VALUES (?1, ?2, ?3, 0, 0)",
                          -1, &insert, NULL) == SQLITE_OK &&
       sqlite3_bind_text(insert, 1, from, -1, SQLITE_STATIC) == SQLITE_OK &&
       sqlite3_bind_text(insert, 2, body, -1, SQLITE_STATIC) == SQLITE_OK &&
       sqlite3_bind_int64(insert, 3, (sqlite3_int64)time(NULL)) == SQLITE_OK &&
       sqlite3_step(insert) == SQLITE_DONE;
  sqlite3_finalize(insert);
  sqlite3_close(db);
  if (!ok) return 1;
  snprintf(path, sizeof path, "%s/%s/.has-messages", owlery, perch);
  /* Raised after the commit, so whoever sees the marker can already find the row. A marker that
     can't be created doesn't fail the send, as the message is stored. */
  FILE* marker = fopen(path, "wb");
  if (marker != NULL) fclose(marker);
  printf("Message queued for %s, which is not live.\n", perch);
  return 0;
}

static int take(const char* owlery, const char* perch) {
  char path[4096], sql[512];
  snprintf(path, sizeof path, "%s/%s/spool.db", owlery, perch);
  sqlite3* db = open_store(path, kSpoolSchema);
  if (db == NULL) return 1;
  /* IMMEDIATE takes the write lock before the read, so no sender can add a message between the
     select and the commit. */
  int ok = sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL) == SQLITE_OK &&
           sqlite3_exec(db, kReceiptsSchema, NULL, NULL, NULL) == SQLITE_OK;
  sqlite3_stmt* select = NULL;
  sqlite3_stmt* mark = NULL;
  sqlite3_stmt* receipt = NULL;
  /* One reading of the clock serves both the expiry test and the receipts of the whole batch. */
  const sqlite3_int64 now = (sqlite3_int64)time(NULL);
  snprintf(sql, sizeof sql,
           "SELECT id, from_id, body, created_at FROM messages WHERE %s ORDER BY created_at, id",
           kPending);
  /* The chain stops at the first failure and leaves later statements NULL, which sqlite3_finalize
     accepts. The receipt's time, ?2, is bound once here, because sqlite3_reset keeps bindings. */
  ok = ok && sqlite3_prepare_v2(db, sql, -1, &select, NULL) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "UPDATE messages SET delivered = 1 WHERE id = ?1", -1, &mark, NULL) ==
           SQLITE_OK &&
       sqlite3_prepare_v2(db,
                          "INSERT OR IGNORE INTO receipts (message_id, shown_at, way) "
                          "VALUES (?1, ?2, 'inbox')",
                          -1, &receipt, NULL) == SQLITE_OK &&
       sqlite3_bind_int64(select, 1, now) == SQLITE_OK &&
       sqlite3_bind_int64(receipt, 2, now) == SQLITE_OK;
  while (ok && sqlite3_step(select) == SQLITE_ROW) {
    const time_t created = (time_t)sqlite3_column_int64(select, 3);
    struct tm utc;
    char when[32];
    gmtime_r(&created, &utc);
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    fputs(when, stdout);
    fputs("  ", stdout);
    /* Written by byte count, so a NUL byte inside the text doesn't cut it short. */
    fwrite(sqlite3_column_text(select, 1), 1, (size_t)sqlite3_column_bytes(select, 1), stdout);
    fputs(": ", stdout);
    fwrite(sqlite3_column_text(select, 2), 1, (size_t)sqlite3_column_bytes(select, 2), stdout);
    fputc('\n', stdout);
    const sqlite3_int64 id = sqlite3_column_int64(select, 0);
    /* Both statements are reset so that they can be bound and stepped again for the next row. A
       failure clears ok, which ends the loop and prevents the commit. */
    ok = sqlite3_bind_int64(mark, 1, id) == SQLITE_OK && sqlite3_step(mark) == SQLITE_DONE &&
         sqlite3_reset(mark) == SQLITE_OK && sqlite3_bind_int64(receipt, 1, id) == SQLITE_OK &&
         sqlite3_step(receipt) == SQLITE_DONE && sqlite3_reset(receipt) == SQLITE_OK;
  }
  sqlite3_finalize(select);
  sqlite3_finalize(mark);
  sqlite3_finalize(receipt);
  /* Flushed before the commit: if the flush fails, the messages stay undelivered. */
  ok = ok && fflush(stdout) == 0;
  if (ok) {
    snprintf(path, sizeof path, "%s/%s/.has-messages", owlery, perch);
    /* Removed while the write lock is still held. After the commit, a sender could insert and
       raise its marker just before the unlink, which would then hide new mail. */
    unlink(path);
  }
  ok = ok && sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) == SQLITE_OK;
  /* Closing with the transaction still open rolls it back, so after a failure no message is marked
     and no receipt is kept. */
  sqlite3_close(db);
  return ok ? 0 : 1;
}

static int list(const char* owlery) {
  DIR* dir = opendir(owlery);
  if (dir == NULL) return 1;
  char path[4096], sql[512];
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM messages WHERE %s", kPending);
  long long counted = 0;
  int perches = 0;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.' || entry->d_type != DT_DIR) continue;
    snprintf(path, sizeof path, "%s/%s/spool.db", owlery, entry->d_name);
    /* A directory without a spool gets an empty one here, and counts as a perch with nothing
       pending. */
    sqlite3* db = open_store(path, kSpoolSchema);
    if (db == NULL) continue;
    /* On a table that already has the column this fails and the result is ignored; an older table
       gains it. It must come before the count, whose condition reads delivered. */
    sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0", NULL,
                 NULL, NULL);
    sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0", NULL,
                 NULL, NULL);
    sqlite3_stmt* count = NULL;
    if (sqlite3_prepare_v2(db, sql, -1, &count, NULL) == SQLITE_OK &&
        sqlite3_bind_int64(count, 1, (sqlite3_int64)time(NULL)) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW) {
      counted += sqlite3_column_int64(count, 0);
    }
    sqlite3_finalize(count);
    sqlite3_close(db);
    ++perches;
  }
  closedir(dir);
  printf("%d perches, %lld pending\n", perches, counted);
  return 0;
}

/* The argument count must match exactly, program name and mode word included, so send needs 6.
   Anything else prints the usage and exits 2, apart from the 1 of a failed mode. */
int main(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[1], "send") == 0) return send(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 4 && strcmp(argv[1], "take") == 0) return take(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "list") == 0) return list(argv[2]);
  fputs("usage: process_floor send OWLERY PERCH FROM BODY | take OWLERY PERCH | list OWLERY\n",
        stderr);
  return 2;
}
