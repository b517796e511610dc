/* What every command shares: output and progress, stops, prompts and secrets, connect strings,
 * the library's entry points and the reading of arguments (the exit statuses are front.h's). */
#include "front.h"

static int progress_percent(const char* text);
static short show_status(const char* text);

/* A status the front end decided itself (a refused command line, a password it could not read, a
 * script it could not run): it stands whatever the tool's result. */
int g_own;

int own(int status) {
    g_own = status;
    return status;
}

/* ---- Output: one ordered stream, progress as one line on a terminal --------------------------- */

/* Ctrl-C and TERM: the signal that asked the command to stop (0: none yet). The first one asks
 * the running tool to end through its own cancel; a second one ends the program at once. */
atomic_int g_stop; /* set in the handler, read by the tools' threads */
_Static_assert(ATOMIC_INT_LOCK_FREE == 2, "the stop flag is set in a signal handler");
/* The running tool's cancel byte, set by the first stop. */
volatile unsigned char* volatile g_cancel;
/* Written on a stop: wakes a thread that cancels on the command's behalf (reload). */
int g_wake[2] = {-1, -1};
/* The command runs until it is stopped (an agent without --once, a live backup): a stop is its end. */
int g_stop_ends;
/* The stop came between the units of such a command's work (a scheduled synchronization waiting for
 * its next one): the status is the last unit's, not a stop's. */
int g_stop_between;

int g_tty;            /* standard error is a terminal: progress rewrites one line */
int g_quiet;          /* --quiet: no progress at all */
int g_bar_shown;      /* a progress line is on the screen and must be cleared first */
int g_last_percent;   /* without a terminal: the last tenth of progress printed */
char g_progress[256]; /* the last progress text, said when a run is stopped */
/* The last progress text put on the screen: a tool that closes its progress with the same words as
 * a message does not get them twice. */
static char g_progress_shown[256];
static struct timespec g_last_draw, g_progress_start;
static double g_progress_first; /* the count at the run's first progress text */

/* One writer at a time: the tools' threads (the synchronization client's worker) and the caller's
 * (its progress of a wait) both write to standard error. */
pthread_mutex_t g_out_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

static void clear_bar(void) {
    if (g_bar_shown) fputs("\r\033[K", stderr);
    g_bar_shown = 0;
}

void say(const char* format, ...) {
    va_list args;
    pthread_mutex_lock(&g_out_lock);
    clear_bar();
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    pthread_mutex_unlock(&g_out_lock);
}

static const char* text_or_missing(const char* text) {
    return text ? text : "(a message this installation lacks)";
}

/* --output-log: every message of the run is also appended to this file, as it comes. A line that does
 * not reach it whole (a full disk) is said at once, with the reason; the run then fails at its end. */
FILE* g_output_log;
const char* g_output_log_name; /* as the user named it */
int g_output_log_error;        /* the system's error of the first line that failed; 0: none */

static void output_log(const char* prefix, const char* text) {
    if (!g_output_log || g_output_log_error) return;
    errno = 0;
    if (fprintf(g_output_log, "%s%s\n", prefix, text_or_missing(text)) >= 0 && !ferror(g_output_log)) return;
    g_output_log_error = errno ? errno : EIO;
    say("kxfront: the output log %s could not be written whole: %s\n", g_output_log_name,
        strerror(g_output_log_error));
}

/* A message of the library, on standard error and in the output log in the same order: a run of
 * the synchronization client reports from several of its threads. */
static void say_logged(const char* prefix, const char* text) {
    pthread_mutex_lock(&g_out_lock);
    say("%s%s\n", prefix, text_or_missing(text));
    output_log(prefix, text);
    pthread_mutex_unlock(&g_out_lock);
}

short on_message(const char* text) {
    /* A tool that says its last progress as a message: progress all the same, and said once. */
    if (text && progress_percent(text) >= 0) {
        int shown;
        pthread_mutex_lock(&g_out_lock);
        shown = g_quiet || strcmp(text, g_progress_shown) == 0;
        pthread_mutex_unlock(&g_out_lock);
        if (shown) return 0;
    }
    say_logged("", text);
    return 0;
}

short on_error(const char* text) {
    say_logged("error: ", text);
    return 0;
}

short on_warning(const char* text) {
    say_logged("warning: ", text);
    return 0;
}

/* A database the front end connects to itself: the one callback it hands the library takes both the
 * connect's failure and what the server says to a connection (a missing log started anew). Until
 * the connect's outcome is known each text is held; once connected they are notices, and so is
 * whatever comes later on that callback (only the server speaks there then). */
static char** g_held;
static size_t g_held_count;
static int g_holding;

static short on_server(const char* text) {
    char** more;
    if (!g_holding) return on_message(text);
    more = realloc(g_held, (g_held_count + 1) * sizeof *g_held);
    if (!more) return on_error(text);
    g_held = more;
    g_held[g_held_count] = strdup(text_or_missing(text));
    if (!g_held[g_held_count]) return on_error(text);
    ++g_held_count;
    return 0;
}

int start_database(a_start_fn start, a_start_db_parms* parms, struct a_sqlca* ca, const char* connect) {
    size_t i;
    int result;
    g_holding = 1;
    result = start(parms, ca, connect, on_server);
    g_holding = 0;
    for (i = 0; i < g_held_count; ++i) {
        if (result == 0)
            on_message(g_held[i]);
        else
            on_error(g_held[i]);
        free(g_held[i]);
    }
    free(g_held);
    g_held = NULL;
    g_held_count = 0;
    return result;
}

/* The command's answer (what information shows, the names a file records), gathered while the tool
 * runs and put on standard output once the command has succeeded. */
static FILE* g_answer;
static char* g_answer_text;
static size_t g_answer_length;

short on_answer(const char* text) {
    if (!g_answer) return on_message(text);
    fprintf(g_answer, "%s\n", text ? text : "");
    return 0;
}

int begin_answer(void) {
    g_answer = open_memstream(&g_answer_text, &g_answer_length);
    if (!g_answer) say("kxfront: out of memory\n");
    return g_answer != NULL;
}

void end_answer(int succeeded) {
    if (g_answer) fclose(g_answer);
    g_answer = NULL;
    if (succeeded && g_answer_text) {
        fputs(g_answer_text, stdout);
        fflush(stdout);
    }
    free(g_answer_text);
    g_answer_text = NULL;
}

short on_quiet(const char* text) {
    (void)text;
    return 0;
}

double seconds_since(const struct timespec* then) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - then->tv_sec) + (double)(now.tv_nsec - then->tv_nsec) / 1e9;
}

/* The percent a progress text gives: "... (P percent)" or "P% ..."; -1 for any other text. */
static int progress_percent(const char* text) {
    const char* p = strstr(text, " percent)");
    int percent = -1;
    if (p) {
        const char* open = p;
        while (open > text && open[-1] != '(') --open;
        if (open == text || sscanf(open, "%d", &percent) != 1) percent = -1;
    } else {
        int end = 0;
        if (sscanf(text, "%d%%%n", &percent, &end) != 1 || end == 0) percent = -1;
    }
    return percent >= 0 && percent <= 100 ? percent : -1;
}

/* "N of M UNIT": the count done and the unit's word, for the rate. */
static int progress_count(const char* text, double* done, char* unit, size_t unit_size) {
    const char* p;
    for (p = strstr(text, " of "); p; p = strstr(p + 1, " of ")) {
        const char* start = p;
        unsigned long n, m;
        char word[24];
        while (start > text && start[-1] >= '0' && start[-1] <= '9') --start;
        if (start == p || sscanf(start, "%lu of %lu %23[a-z]", &n, &m, word) != 3) continue;
        *done = (double)n;
        snprintf(unit, unit_size, "%s", word);
        return 1;
    }
    return 0;
}

short on_status(const char* text) {
    short answer;
    pthread_mutex_lock(&g_out_lock);
    answer = show_status(text);
    pthread_mutex_unlock(&g_out_lock);
    return answer;
}

static short show_status(const char* text) {
    int percent;
    double done = 0, elapsed;
    char unit[24], rate[64];
    if (!text) {
        if (g_bar_shown) fputs("\n", stderr);
        g_bar_shown = 0;
        g_last_percent = -1;
        return 0;
    }
    /* An empty text asks whether to go on: the stop of Ctrl-C or TERM. */
    if (!*text) return g_stop != 0;
    percent = progress_percent(text);
    if (percent < 0) {
        say_logged("", text);
        return 0;
    }
    snprintf(g_progress, sizeof g_progress, "%s", text);
    if (g_quiet) return 0;
    if (g_last_percent < 0 && !g_bar_shown) {
        clock_gettime(CLOCK_MONOTONIC, &g_progress_start);
        g_progress_first = progress_count(text, &done, unit, sizeof unit) ? done : 0;
    }
    elapsed = seconds_since(&g_progress_start);
    rate[0] = 0;
    /* A rate over a few milliseconds says little, but the last line of a short run still has one. */
    if (progress_count(text, &done, unit, sizeof unit) && (elapsed > 0.05 || (percent >= 100 && elapsed > 0)))
        snprintf(rate, sizeof rate, ", %.0f %s/s", (done - g_progress_first) / elapsed, unit);
    else if (elapsed > 0.05)
        snprintf(rate, sizeof rate, ", %.1f s", elapsed);
    if (g_tty) {
        /* A few redraws a second are enough to see it move; the last one always shows. */
        if (g_bar_shown && percent < 100 && seconds_since(&g_last_draw) < 0.2) return 0;
        fprintf(stderr, "\r%3d%% %s%s\033[K", percent, text, rate);
        clock_gettime(CLOCK_MONOTONIC, &g_last_draw);
        g_bar_shown = 1;
        g_last_percent = percent;
        snprintf(g_progress_shown, sizeof g_progress_shown, "%s", text);
    } else if (g_last_percent < 0 || percent / 10 != g_last_percent / 10) {
        g_last_percent = percent;
        fprintf(stderr, "%s%s\n", text, rate);
        snprintf(g_progress_shown, sizeof g_progress_shown, "%s", text);
    }
    return 0;
}

char g_step_text[200]; /* the step running, for the line that ends a stopped run */

void step(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(g_step_text, sizeof g_step_text, format, args);
    va_end(args);
    say("== %s\n", g_step_text);
}

/* ---- Stopping: Ctrl-C and TERM ------------------------------------------------------------------ */

static void on_stop(int sig) {
    int saved = errno;
    if (g_stop) {
        /* The second: at once, as the signal would have ended the program. */
        signal(sig, SIG_DFL);
        raise(sig);
    }
    g_stop = sig;
    if (g_cancel) *g_cancel = 1;
    if (g_wake[1] >= 0 && write(g_wake[1], "", 1) < 0) {
        /* nothing more can be done in a handler */
    }
    errno = saved;
}

/* From here on Ctrl-C and TERM ask the command to stop; interrupted calls go on (the library's
 * own reads are not cut short), and a tool is told through its cancel. */
void catch_stops(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
}

/* Opens an output for writing (flags beside O_WRONLY). A pipe nobody reads yet is waited for, the wait
 * said, until a reader comes or a stop (Ctrl-C, TERM) ends it: -1 with errno EINTR then. The descriptor
 * blocks as a plain open's does. */
int open_output_file(const char* path, int flags, mode_t mode) {
    int fd = open(path, O_WRONLY | O_NONBLOCK | flags, mode), got;
    if (fd < 0 && errno == ENXIO) {
        say("kxfront: waiting for a reader of the pipe %s (Ctrl-C stops)\n", path);
        while (fd < 0 && errno == ENXIO) {
            struct timespec t = {0, 100000000};
            nanosleep(&t, NULL);
            if (g_stop) {
                errno = EINTR;
                return -1;
            }
            fd = open(path, O_WRONLY | O_NONBLOCK | flags, mode);
        }
    }
    if (fd < 0) return -1;
    got = fcntl(fd, F_GETFL);
    if (got < 0 || fcntl(fd, F_SETFL, got & ~O_NONBLOCK) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

/* Which signal stopped the run, for the line that says so. */
const char* stop_name(void) {
    return g_stop == SIGTERM ? "TERM" : "Ctrl-C";
}

/* ---- Questions and secrets -------------------------------------------------------------------- */

int g_yes; /* --yes: every question of the library is answered yes */
static volatile sig_atomic_t g_prompt_interrupted;

static void on_prompt_interrupt(int sig) {
    g_prompt_interrupted = 1;
    g_stop = sig;
}

/* Reads one line from the terminal, without echo when asked; null without a terminal or after
 * Ctrl-C (g_prompt_interrupted set), the terminal's echo given back either way. */
static char* read_terminal_line(const char* prompt, int echo) {
    FILE* tty = fopen("/dev/tty", "r+e");
    struct termios saved, quiet;
    struct sigaction action, saved_action, saved_term;
    /* Room for any usual secret up front: a buffer grown by getline would leave copies behind. */
    size_t size = 1024;
    char* line = malloc(size);
    ssize_t n;
    int restore = 0;
    if (!tty) {
        free(line);
        return NULL;
    }
    setvbuf(tty, NULL, _IONBF, 0); /* no copy in a stream buffer freed unwiped */
    /* Without SA_RESTART, Ctrl-C ends the read so that the echo is switched back on. */
    memset(&action, 0, sizeof action);
    action.sa_handler = on_prompt_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &saved_action);
    sigaction(SIGTERM, &action, &saved_term);
    if (!echo && tcgetattr(fileno(tty), &saved) == 0) {
        quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        restore = tcsetattr(fileno(tty), TCSAFLUSH, &quiet) == 0;
    }
    /* The question once the echo is off: nothing typed after it shows. */
    clear_bar();
    fputs(prompt, stderr);
    n = g_prompt_interrupted ? -1 : getline(&line, &size, tty);
    if (restore) {
        tcsetattr(fileno(tty), TCSAFLUSH, &saved);
        fputs("\n", stderr);
    }
    sigaction(SIGINT, &saved_action, NULL);
    sigaction(SIGTERM, &saved_term, NULL);
    fclose(tty);
    if (n < 0 || g_prompt_interrupted) {
        if (line) explicit_bzero(line, size);
        free(line);
        return NULL;
    }
    if (n > 0 && line[n - 1] == '\n') line[--n] = 0;
    return line;
}

/* Questions answered yes on the terminal, and whether a stop answered one (no): a run whose question
 * a stop answered ended before its end, whatever the tool made of the no. */
int g_answered_yes;
int g_stop_answered;

short on_confirm(const char* text) {
    char* answer;
    short yes;
    say("%s\n", text_or_missing(text));
    if (g_yes) return 1;
    /* After a stop nothing more is asked. */
    answer = g_stop ? NULL : read_terminal_line("[y/N] ", 1);
    if (!answer) {
        if (g_stop) {
            say("(stopped by %s: taken as no)\n", stop_name());
            g_stop_answered = 1;
        } else {
            say("(no terminal to answer on: taken as no; --yes answers yes)\n");
        }
        return 0;
    }
    yes = (short)(answer[0] == 'y' || answer[0] == 'Y');
    g_answered_yes += yes;
    free(answer);
    return yes;
}

void wipe_free(char* secret) {
    if (!secret) return;
    explicit_bzero(secret, strlen(secret));
    free(secret);
}

/* Waits until fd has something to read or a stop (Ctrl-C, TERM) comes: 1 to read, 0 stopped. The
 * stops are let in only inside the wait, so that one that comes just before it is not missed: a pipe
 * whose writer never comes would otherwise hold the command for good. */
static int wait_readable(int fd) {
    sigset_t stops, saved, waiting;
    struct pollfd p;
    int ready = 0;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &saved);
    waiting = saved;
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGTERM);
    p.fd = fd;
    p.events = POLLIN;
    while (!g_stop && !ready) {
        int n = ppoll(&p, 1, NULL, &waiting);
        /* A failure other than a signal is the read's to say. */
        if (n > 0 || (n < 0 && errno != EINTR)) ready = 1;
    }
    pthread_sigmask(SIG_SETMASK, &saved, NULL);
    return ready;
}

/* The first line of a file, without its line end. A pipe is waited for until its writer gives the
 * line or a stop ends the wait. */
static char* read_secret_file(const char* path) {
    /* Without blocking in the open: a pipe's open would wait for its writer past any stop. */
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    /* Room for any usual secret up front; a longer line grows the buffer, the old one wiped. */
    size_t size = 1024, n = 0;
    char* line;
    int end = 0, failed = 0;
    if (fd < 0) {
        say("kxfront: %s: %s\n", path, strerror(errno));
        return NULL;
    }
    line = malloc(size);
    while (line && !end && !failed) {
        ssize_t got;
        if (n + 1 == size) {
            char* larger = malloc(size * 2);
            if (larger) memcpy(larger, line, n);
            explicit_bzero(line, size);
            free(line);
            line = larger;
            size *= 2;
            if (!line) break;
        }
        if (!wait_readable(fd)) {
            say("kxfront: stopped by %s while reading %s\n", stop_name(), path);
            failed = 1;
            break;
        }
        got = read(fd, line + n, size - 1 - n);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got < 0) {
            say("kxfront: %s: %s\n", path, strerror(errno));
            failed = 1;
        } else if (got == 0) {
            end = 1;
        } else {
            end = memchr(line + n, '\n', (size_t)got) != NULL;
            n += (size_t)got;
        }
    }
    close(fd);
    if (!line) {
        say("kxfront: out of memory\n");
        return NULL;
    }
    if (!failed && n == 0) say("kxfront: %s: the file is empty\n", path);
    if (failed || n == 0) {
        explicit_bzero(line, size);
        free(line);
        return NULL;
    }
    line[n] = 0;
    {
        /* Only the first line is the secret: what follows it is wiped as well. */
        size_t first = strcspn(line, "\n");
        explicit_bzero(line + first, n - first);
        n = strlen(line);
    }
    while (n > 0 && line[n - 1] == '\r') line[--n] = 0;
    return line;
}

/* The secret from its source, or from the terminal (twice when it sets a new secret). Null with
 * the reason said when there is none. */
char* get_secret(const a_secret_source* source, const char* what, int is_new) {
    char* prompt;
    char* first;
    char* again;
    if (source->file) return read_secret_file(source->file);
    if (source->env) {
        const char* value = getenv(source->env);
        if (!value) {
            say("kxfront: the environment variable %s is not set\n", source->env);
            return NULL;
        }
        return strdup(value);
    }
    prompt = concat(what, ": ", "");
    first = prompt ? read_terminal_line(prompt, 0) : NULL;
    free(prompt);
    if (!first) {
        if (g_prompt_interrupted)
            say("kxfront: stopped by %s at the question for the %s\n", stop_name(), what);
        else
            say("kxfront: no terminal to ask for the %s on: give it with a file or an environment variable "
                "(see --help)\n",
                what);
        return NULL;
    }
    if (!is_new) return first;
    prompt = concat(what, " again: ", "");
    again = prompt ? read_terminal_line(prompt, 0) : NULL;
    free(prompt);
    if (!again || strcmp(first, again) != 0) {
        say("kxfront: the two entries of the %s differ\n", what);
        wipe_free(first);
        wipe_free(again);
        return NULL;
    }
    wipe_free(again);
    return first;
}

/* ---- Text helpers: no fixed buffers ----------------------------------------------------------- */

/* ASCII case only: the locale the front end set never changes how a word compares. */
int strncasecmp_ascii(const char* a, const char* b, size_t n) {
    for (; n > 0; --n, ++a, ++b) {
        int x = *a >= 'A' && *a <= 'Z' ? *a + 32 : *a, y = *b >= 'A' && *b <= 'Z' ? *b + 32 : *b;
        if (x != y || !x) return x - y;
    }
    return 0;
}

int strcasecmp_ascii(const char* a, const char* b) {
    return strncasecmp_ascii(a, b, (size_t)-1);
}

char* concat(const char* a, const char* b, const char* c) {
    size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
    char* out = malloc(la + lb + lc + 1);
    if (!out) return NULL;
    memcpy(out, a, la);
    memcpy(out + la, b, lb);
    memcpy(out + la + lb, c, lc + 1);
    return out;
}

/* The connect-string layer's rules: a value holding a separator, a blank, a quote or a bracket is
 * written in apostrophes, with each apostrophe doubled; it then reads back as itself. */
static int needs_quotes(const char* value) {
    return value[strcspn(value, "'\";,= \f\n\r\t\v(){}")] != 0;
}

size_t quoted_length(const char* value) {
    size_t n = strlen(value);
    const char* p;
    if (!needs_quotes(value)) return n;
    for (p = value; *p; ++p)
        if (*p == '\'') ++n;
    return n + 2;
}

/* Appends ";key=value" (without the separator at the start); out has room (see connect_length). */
char* append_item(char* out, const char* key, const char* value) {
    const char* p;
    if (*out) strcat(out, ";");
    out += strlen(out);
    out += sprintf(out, "%s=", key);
    if (!needs_quotes(value)) {
        strcpy(out, value);
        return out + strlen(out);
    }
    *out++ = '\'';
    for (p = value; *p; ++p) {
        if (*p == '\'') *out++ = '\'';
        *out++ = *p;
    }
    *out++ = '\'';
    *out = 0;
    return out;
}

/* The terminal's character set, told to the server as the client's and to the library as the system's
 * (KXCHARSET), so that names, answers and messages all come in it, each converted once. */
const char* g_charset;

/* The terminal's set: KXCHARSET when the user names one, else the locale's (a locale this system lacks
 * is read from its name, "de_DE.ISO-8859-1"). The C and POSIX locales name no set: they mean UTF-8,
 * the set the server takes for them too, so that a name beyond ASCII is never cut to a byte set. */
const char* terminal_charset(void) {
    static char named[64];
    static const char* const variables[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    const char* given = getenv("KXCHARSET");
    const char* codeset = NULL;
    size_t i;
    if (given && *given && strlen(given) < sizeof named) {
        snprintf(named, sizeof named, "%s", given);
        return named;
    }
    if (setlocale(LC_CTYPE, "")) {
        codeset = nl_langinfo(CODESET);
        return codeset && *codeset && strcmp(codeset, "ANSI_X3.4-1968") != 0 ? codeset : "UTF-8";
    }
    for (i = 0; i < sizeof variables / sizeof variables[0] && !codeset; ++i) {
        const char* value = getenv(variables[i]);
        if (value && *value) codeset = value;
    }
    codeset = codeset ? strchr(codeset, '.') : NULL;
    if (!codeset || !codeset[1] || strcspn(codeset + 1, "@") >= sizeof named) return "UTF-8";
    snprintf(named, sizeof named, "%.*s", (int)strcspn(codeset + 1, "@"), codeset + 1);
    return named;
}

/* A text in UTF-8 in the terminal's set (allocated), a character the set lacks shown as "?"; null
 * when the set cannot be written here or memory is short. */
char* utf8_for_terminal(const char* text) {
    size_t in_left = strlen(text), room = 4 * in_left + 1, out_left = room - 1;
    char* in = (char*)text;
    char *out, *o;
    iconv_t cd = iconv_open(g_charset ? g_charset : "UTF-8", "UTF-8");
    if (cd == (iconv_t)-1) return NULL;
    out = o = malloc(room);
    while (out && in_left > 0 && iconv(cd, &in, &in_left, &o, &out_left) == (size_t)-1) {
        if (errno == E2BIG || out_left == 0) break;
        /* A character the set lacks, or no UTF-8 at all: one mark for the whole character. */
        *o++ = '?';
        --out_left;
        do {
            ++in;
            --in_left;
        } while (in_left > 0 && ((unsigned char)*in & 0xC0) == 0x80);
    }
    if (out) {
        iconv(cd, NULL, NULL, &o, &out_left);
        *o = 0;
    }
    iconv_close(cd);
    return out;
}

/* UID, PWD, DBF, with a key DBKEY, and the client's CharSet: each value quoted as the
 * connect-string layer reads it. */
char* build_connect(const char* user, const char* password, const char* file, const char* key) {
    size_t size = 64 + quoted_length(user) + quoted_length(password) + quoted_length(file) +
                  (key ? quoted_length(key) : 0) + (g_charset ? quoted_length(g_charset) : 0);
    char* out = calloc(1, size);
    if (!out) return NULL;
    append_item(out, "UID", user);
    append_item(out, "PWD", password);
    append_item(out, "DBF", file);
    if (key) append_item(out, "DBKEY", key);
    if (g_charset) append_item(out, "CharSet", g_charset);
    return out;
}

/* ---- The library -------------------------------------------------------------------------------- */

void* g_library;

/* ISO C has no conversion from object to function pointers: copy the bits. */
int entry(const char* name, void* out, size_t size) {
    void* symbol = dlsym(g_library, name);
    if (!symbol) {
        say("kxfront: %s\n", dlerror());
        return 0;
    }
    memcpy(out, &symbol, size);
    return 1;
}

/* The command's connect string and key, kept (and wiped at the end) to tell why a failed command
 * failed. */
char* g_connect;
char* g_key;
/* The synchronization server refused the user or password (the run's detail). */
int g_login_refused;

void keep_connect(char* connect) {
    if (g_connect != connect) wipe_free(g_connect);
    g_connect = connect;
}

void keep_key(char* key) {
    if (g_key != key) wipe_free(g_key);
    g_key = key;
}

/* Why the database cannot be connected to, as an exit status; EXIT_OK when it can. */
int diagnose_connect(const char* connect) {
    a_start_fn start;
    a_stop_fn stop;
    a_start_db_parms parms;
    struct a_sqlca ca;
    int result;
    if (!ENTRY("StartDatabaseWithCA", start) || !ENTRY("StopDatabase", stop)) return EXIT_FAILED;
    memset(&parms, 0, sizeof parms);
    memset(&ca, 0, sizeof ca);
    parms.version = DB_TOOLS_VERSION_NUMBER;
    result = start(&parms, &ca, connect, on_quiet);
    stop(&parms);
    if (result == 0) return EXIT_OK;
    switch (ca.sqlcode) {
        case SQL_INVALID_LOGON:
        case SQL_BAD_KEY:
            return EXIT_LOGIN;
        case SQL_NO_DBF:
        case SQL_NOT_FOUND:
            return EXIT_NOT_FOUND;
        case SQL_CORRUPT:
            return EXIT_DAMAGED;
        default:
            return EXIT_FAILED;
    }
}

/* A file that is there (or may be) but cannot be opened: its header says nothing, the reason is
 * the system's. Only a file that is not there is missing. */
int unreadable(const char* file) {
    int fd = open(file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    return errno != ENOENT;
}

/* What the header of a file says of a failure, read offline with the command's key: the file is
 * missing or no database or log of this system (EXIT_NOT_FOUND), it is encrypted and the key
 * is missing or wrong (EXIT_LOGIN); EXIT_OK when the header says nothing against it. */
int diagnose_file(const char* file, const char* key) {
    int (*offsets)(const char*, a_db_offset_info*, a_message_callback);
    int (*names)(a_log_file_info_parms*);
    a_db_offset_info info;
    a_log_file_info_parms parms;
    char log[8], mirror[8];
    int result;
    if (!file || !ENTRY("GetDBOffsetInfo", offsets) || !ENTRY("DBLogFileInfo", names)) return EXIT_OK;
    if (!offsets(file, &info, on_quiet)) return unreadable(file) ? EXIT_FAILED : EXIT_NOT_FOUND;
    memset(&parms, 0, sizeof parms);
    parms.version = DB_TOOLS_VERSION_NUMBER;
    parms.errorrtn = on_quiet;
    parms.dbname = file;
    parms.encryption_key = key;
    /* Buffers too small for a name are enough: only the result is wanted. */
    parms.logname = log;
    parms.logname_size = sizeof log;
    parms.mirrorname = mirror;
    parms.mirrorname_size = sizeof mirror;
    result = names(&parms);
    return result == 4 ? EXIT_LOGIN : result == 3 ? EXIT_NOT_FOUND : EXIT_OK;
}

const char* opt(const an_args* a, const char* name) {
    int i;
    const char* found = NULL;
    for (i = 0; i < a->options; ++i)
        if (strcmp(a->names[i], name) == 0) found = a->values[i] ? a->values[i] : "";
    return found;
}

int usage(const char* format, ...) {
    va_list args;
    clear_bar();
    fputs("kxfront: ", stderr);
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    /* Within a command, its own help is what explains it. */
    if (g_command_argv)
        fprintf(stderr, " (kxfront %s --help)\n", g_command_argv[0]);
    else
        fputs(" (kxfront --help)\n", stderr);
    return own(EXIT_USAGE);
}

/* At most one source of a secret: --KIND-file, --KIND-env and, where the command asks for it,
 * --ask-KIND. 0, or the usage error. */
int one_source(const an_args* a, const char* cmd, const char* kind, int can_ask) {
    char file[64], env[64], ask[64];
    snprintf(file, sizeof file, "%s-file", kind);
    snprintf(env, sizeof env, "%s-env", kind);
    snprintf(ask, sizeof ask, "ask-%s", kind);
    if ((opt(a, file) != NULL) + (opt(a, env) != NULL) + (can_ask && opt(a, ask) != NULL) <= 1) return 0;
    if (can_ask) return usage("%s: one of --%s, --%s and --%s", cmd, file, env, ask);
    return usage("%s: one of --%s and --%s", cmd, file, env);
}

/* Decimal digits and nothing else (no sign, no blank, no base), within what an unsigned long long
 * holds: 1 with the value, else 0. */
int parse_digits(const char* text, unsigned long long* out) {
    unsigned long long value = 0;
    if (!text || !*text) return 0;
    for (; *text; ++text) {
        unsigned digit = (unsigned)(*text - '0');
        if (*text < '0' || *text > '9' || value > (ULLONG_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    *out = value;
    return 1;
}

int parse_number(const char* text, long low, long high, long* out) {
    unsigned long long value;
    if (low < 0 || !parse_digits(text, &value) || value < (unsigned long long)low ||
        value > (unsigned long long)high)
        return 0;
    *out = (long)value;
    return 1;
}

/* ---- Naming a database -------------------------------------------------------------------------- */

/* Options of every command that connects to a database. */
const an_option connect_options[] = {
    {"connect", "STRING",
     "a connect string naming the database, instead of FILE (a password in it shows in the process list)"},
    {"user", "NAME", "the user to connect as (DBA)"},
    {"password-file", "PATH", "the password: the first line of this file"},
    {"password-env", "NAME", "the password: the value of this environment variable"},
    {"key-file", "PATH", "the database's encryption key: the first line of this file"},
    {"key-env", "NAME", "the encryption key: the value of this environment variable"},
    {"ask-key", NULL, "ask for the encryption key on the terminal"},
    {NULL, NULL, NULL}};

int key_given(const an_args* a) {
    return opt(a, "key-file") || opt(a, "key-env") || opt(a, "ask-key");
}

a_secret_source key_source(const an_args* a) {
    a_secret_source s;
    s.file = opt(a, "key-file");
    s.env = opt(a, "key-env");
    return s;
}

/* Checks how the database is named: a FILE before the command's own `fixed` arguments, or a
 * connect string that carries the user, password and key itself. 0 or a usage error. */
int check_database_naming(const an_args* a, int fixed) {
    const char* cmd = a->command;
    int by_file = a->positionals > fixed;
    if (a->positionals > fixed + 1) return usage("%s: too many arguments", cmd);
    if (!opt(a, "connect") && a->positionals == 0)
        return usage("%s: which database? give a FILE or --connect", cmd);
    if (a->positionals < fixed + !opt(a, "connect")) return usage("%s: too few arguments", cmd);
    if (opt(a, "connect") && by_file) return usage("%s: give a FILE or --connect, not both", cmd);
    if (one_source(a, cmd, "password", 0) || one_source(a, cmd, "key", 1)) return EXIT_USAGE;
    if (opt(a, "connect") &&
        (opt(a, "user") || opt(a, "password-file") || opt(a, "password-env") || key_given(a)))
        return usage("%s: with --connect, the user, password and key belong in the connect string", cmd);
    return 0;
}

/* The connect string of the database named, and its encryption key when key_out is given (wiped
 * and freed by the caller); null with the reason said. */
char* connect_string_and_key(const an_args* a, char** key_out) {
    a_secret_source pw;
    char *password, *key = NULL, *text;
    if (key_out) *key_out = NULL;
    if (opt(a, "connect")) return strdup(opt(a, "connect"));
    pw.file = opt(a, "password-file");
    pw.env = opt(a, "password-env");
    {
        /* The question says whose password it asks for: the user's, of the database named. */
        const char* user = opt(a, "user") ? opt(a, "user") : "DBA";
        char* whose = concat("Password of ", user, " for ");
        char* what = whose ? concat(whose, a->positional[0], "") : NULL;
        free(whose);
        password = what ? get_secret(&pw, what, 0) : NULL;
        free(what);
    }
    if (!password) return NULL;
    if (key_given(a)) {
        a_secret_source ks = key_source(a);
        char* what = concat("Encryption key of ", a->positional[0], "");
        key = what ? get_secret(&ks, what, 0) : NULL;
        free(what);
        if (!key) {
            wipe_free(password);
            return NULL;
        }
    }
    text = build_connect(opt(a, "user") ? opt(a, "user") : "DBA", password, a->positional[0], key);
    wipe_free(password);
    if (text && key_out)
        *key_out = key;
    else
        wipe_free(key);
    if (!text) say("kxfront: out of memory\n");
    return text;
}

char* connect_string(const an_args* a) {
    return connect_string_and_key(a, NULL);
}

/* The log's default name: the database file's own name with ".log" for its extension. */
char* default_log_name(const char* file) {
    const char* base = strrchr(file, '/');
    const char* dot;
    char* name;
    size_t n;
    base = base ? base + 1 : file;
    dot = strrchr(base, '.');
    n = dot && dot != base ? (size_t)(dot - base) : strlen(base);
    name = malloc(n + 5);
    if (!name) return NULL;
    memcpy(name, base, n);
    memcpy(name + n, ".log", 5);
    return name;
}
