// Another program that reads the store and leaves it, as a user's SQLite browser or a backup tool
// does: the last connection to leave a WAL database checkpoints it and deletes its log.
#include <sqlite3.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
  const int rc = sqlite3_exec(db, "SELECT count(*) FROM downloads", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}
