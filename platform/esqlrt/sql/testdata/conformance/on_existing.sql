-- INSERT ... ON EXISTING goes by the primary key alone: the row with the key is updated or
-- skipped; no other row is deleted or renamed, and no other error is hidden.
CREATE TABLE t (id INTEGER PRIMARY KEY, email VARCHAR(20) UNIQUE, note VARCHAR(10));
INSERT INTO t VALUES (1, 'a', 'x'), (2, 'b', 'y');

-- The new values clash with row 2's unique email: an error, row 2 stays.
INSERT INTO t ON EXISTING UPDATE VALUES (1, 'b', 'z');
> #-196
INSERT INTO t (id, email) ON EXISTING UPDATE VALUES (3, 'b');
> #-196
SELECT id, email, note FROM t ORDER BY id;
> 1|a|x
> 2|b|y

-- Without a column list every column is updated; with one, the columns it names.
INSERT INTO t ON EXISTING UPDATE VALUES (1, 'c', 'z');
INSERT INTO t (id, email) ON EXISTING UPDATE VALUES (2, 'd'), (3, 'e');
SELECT id, email, note FROM t ORDER BY id;
> 1|c|z
> 2|d|y
> 3|e|NULL
INSERT INTO t (email, id) ON EXISTING UPDATE DEFAULTS OFF VALUES ('f', 3);
SELECT id, email, note FROM t WHERE id = 3;
> 3|f|NULL

-- DEFAULTS ON gives the columns not named their defaults.
CREATE TABLE d (id INTEGER PRIMARY KEY, a VARCHAR(5) DEFAULT 'def', b VARCHAR(5));
INSERT INTO d VALUES (1, 'x', 'y');
INSERT INTO d (id, b) ON EXISTING UPDATE VALUES (1, 'z');
SELECT id, a, b FROM d;
> 1|x|z
INSERT INTO d (id, b) ON EXISTING UPDATE DEFAULTS ON VALUES (1, 'w');
SELECT id, a, b FROM d;
> 1|def|w

-- SKIP leaves a row whose key exists; other rows go in; any other error stays one.
INSERT INTO t ON EXISTING SKIP VALUES (2, 'q', 'q'), (4, 'g', 'g');
SELECT id, email, note FROM t ORDER BY id;
> 1|c|z
> 2|d|y
> 3|f|NULL
> 4|g|g
INSERT INTO t ON EXISTING SKIP VALUES (5, 'c', 'dup');
> #-196
CREATE TABLE n (id INTEGER PRIMARY KEY, v VARCHAR(5) NOT NULL);
INSERT INTO n ON EXISTING SKIP VALUES (1, NULL);
> #-195
SELECT count(*) FROM n;
> 0

-- ERROR, written or not: an existing key is an error.
INSERT INTO t ON EXISTING ERROR VALUES (1, 'z', 'z');
> #-193
INSERT INTO t VALUES (1, 'z', 'z');
> #-193

-- From a query, and on a key of several columns (as the unload's lists of tables).
CREATE TABLE pairs (u VARCHAR(10), t VARCHAR(10), w VARCHAR(10), PRIMARY KEY (u, t));
INSERT INTO pairs VALUES ('dba', 'a', 'old'), ('dba', 'b', 'old');
INSERT INTO pairs (u, t, w) ON EXISTING UPDATE DEFAULTS ON SELECT 'dba', email, note FROM t WHERE id < 3;
INSERT INTO pairs (u, t) ON EXISTING UPDATE DEFAULTS OFF SELECT 'dba', 'b' FROM t WHERE id = 1;
SELECT u, t, w FROM pairs ORDER BY t;
> dba|a|old
> dba|b|old
> dba|c|z
> dba|d|y

-- A table without a primary key: ON EXISTING has nothing to go by.
CREATE TABLE nokey (a INTEGER, b VARCHAR(5) UNIQUE);
INSERT INTO nokey ON EXISTING UPDATE VALUES (1, 'x');
> #-118
INSERT INTO nokey ON EXISTING SKIP VALUES (1, 'x');
> #-118
INSERT INTO nokey ON EXISTING ERROR VALUES (1, 'x');
> #-118
INSERT INTO nokey VALUES (1, 'x');
SELECT a, b FROM nokey;
> 1|x
