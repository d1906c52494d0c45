/* The floor of `owl log`: the same rows in plain C. Walks the owlery of
 * $KIV_HOME, opens each perch's spool read-only, steps through its
 * receipts and messages and prints one line per message (owl, id, sender,
 * time, state, body) to standard output. No sort, no JSON, no checks. */
#include <dirent.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  const char* home = getenv("KIV_HOME");
  if (home == NULL) return 1;
  char owlery[4096];
  snprintf(owlery, sizeof owlery, "%s/owlery", home);
  DIR* dir = opendir(owlery);
  if (dir == NULL) return 1;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    char path[4096 + 256 + 16];
    snprintf(path, sizeof path, "%s/%s/spool.db", owlery, entry->d_name);
    sqlite3* db = NULL;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, NULL) !=
        SQLITE_OK) {
      sqlite3_close(db);
      continue;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "BEGIN", NULL, NULL, NULL);
    sqlite3_stmt* receipts = NULL;
    if (sqlite3_prepare_v2(db, "SELECT message_id, shown_at, way FROM receipts", -1, &receipts,
                           NULL) == SQLITE_OK) {
      while (sqlite3_step(receipts) == SQLITE_ROW) {
      }
    }
    sqlite3_finalize(receipts);
    sqlite3_stmt* rows = NULL;
    if (sqlite3_prepare_v2(db,
                           "SELECT id, from_id, body, created_at, delivered FROM messages", -1,
                           &rows, NULL) == SQLITE_OK) {
      while (sqlite3_step(rows) == SQLITE_ROW) {
        printf("%s\t%lld\t%s\t%lld\t%d\t%s\n", entry->d_name,
               (long long)sqlite3_column_int64(rows, 0), (const char*)sqlite3_column_text(rows, 1),
               (long long)sqlite3_column_int64(rows, 3), sqlite3_column_int(rows, 4),
               (const char*)sqlite3_column_text(rows, 2));
      }
    }
    sqlite3_finalize(rows);
    sqlite3_exec(db, "COMMIT", NULL, NULL, NULL);
    sqlite3_close(db);
  }
  closedir(dir);
  return 0;
}
