/* The floor of `owl hook prompt` with no mail: the same work in plain C.
 * Reads the host's JSON from standard input, takes the value of
 * "session_id", finds its line in the owlery's session cache, and asks
 * whether the perch's mail marker exists. Prints nothing; exits 0. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

int main(void) {
  static char input[1 << 16];
  size_t size = fread(input, 1, sizeof input - 1, stdin);
  input[size] = '\0';
  const char* key = strstr(input, "\"session_id\"");
  if (key == NULL) return 0;
  const char* open = strchr(key + 12, '"');
  if (open == NULL) return 0;
  const char* close = strchr(open + 1, '"');
  if (close == NULL) return 0;
  char session[256];
  size_t length = (size_t)(close - open - 1);
  if (length >= sizeof session) return 0;
  memcpy(session, open + 1, length);
  session[length] = '\0';

  const char* home = getenv("KIV_HOME");
  if (home == NULL) return 0;
  char path[4096];
  snprintf(path, sizeof path, "%s/owlery/.session-cache", home);
  FILE* cache = fopen(path, "rb");
  if (cache == NULL) return 0;
  char line[1024];
  char id[512] = "";
  while (fgets(line, sizeof line, cache) != NULL) {
    char* tab = strchr(line, '\t');
    if (tab == NULL) continue;
    *tab = '\0';
    if (strcmp(line, session) != 0) continue;
    tab[1 + strcspn(tab + 1, "\r\n")] = '\0';
    snprintf(id, sizeof id, "%s", tab + 1);
  }
  fclose(cache);
  if (id[0] == '\0') return 0;
  snprintf(path, sizeof path, "%s/owlery/%s/.has-messages", home, id);
  struct stat info;
  if (stat(path, &info) == 0) puts("mail");
  return 0;
}
