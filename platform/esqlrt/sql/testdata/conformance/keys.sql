-- A primary key's columns never hold a null, whatever their type.
CREATE TABLE v (k VARCHAR(10) PRIMARY KEY, x INTEGER);
INSERT INTO v VALUES (NULL, 1);
> #-195
INSERT INTO v (x) VALUES (2);
> #-195
CREATE TABLE v2 (a VARCHAR(10), b INTEGER, c INTEGER, PRIMARY KEY (a, b));
INSERT INTO v2 VALUES ('x', NULL, 1);
> #-195
INSERT INTO v2 VALUES (NULL, 1, 1);
> #-195
SELECT count(*) FROM v;
> 0
SELECT count(*) FROM v2;
> 0

-- DEFAULT AUTOINCREMENT numbers the rows of any integer type, and never gives a key again.
CREATE TABLE ai (id INTEGER DEFAULT AUTOINCREMENT PRIMARY KEY, v VARCHAR(5));
INSERT INTO ai (v) VALUES ('a'), ('b'), ('c');
DELETE FROM ai WHERE id = 3;
INSERT INTO ai (v) VALUES ('d');
SELECT id, v FROM ai ORDER BY id;
> 1|a
> 2|b
> 4|d
CREATE TABLE big (id BIGINT DEFAULT AUTOINCREMENT PRIMARY KEY, v VARCHAR(5));
INSERT INTO big (v) VALUES ('a'), ('b');
DELETE FROM big WHERE id = 2;
INSERT INTO big (v) VALUES ('c');
SELECT id, v FROM big ORDER BY id;
> 1|a
> 3|c
CREATE TABLE small (id SMALLINT NOT NULL DEFAULT AUTOINCREMENT, v VARCHAR(5), PRIMARY KEY (id));
INSERT INTO small (v) VALUES ('a');
INSERT INTO small VALUES (10, 'b');
INSERT INTO small (v) VALUES ('c');
SELECT id, v FROM small ORDER BY id;
> 1|a
> 10|b
> 11|c
CREATE TABLE uns (id UNSIGNED INT DEFAULT AUTOINCREMENT PRIMARY KEY, v VARCHAR(5));
INSERT INTO uns (v) VALUES ('a'), ('b');
SELECT id, v FROM uns ORDER BY id;
> 1|a
> 2|b
-- The catalogue gives such a column the dialect's default.
SELECT c."default" FROM SYS.SYSCOLUMN c JOIN SYS.SYSTABLE t ON t.table_id = c.table_id WHERE t.table_name = 'big' AND c.column_name = 'id';
> autoincrement

-- An INTEGER key of its own (no DEFAULT AUTOINCREMENT) is given by the statement: a null, or no
-- value at all, is refused, never numbered by the engine.
CREATE TABLE own (id INTEGER PRIMARY KEY, v VARCHAR(5));
INSERT INTO own VALUES (NULL, 'a');
> #-195
INSERT INTO own (v) VALUES ('b');
> #-195
INSERT INTO own (v) SELECT 'c';
> #-195
INSERT INTO own VALUES (7, 'd');
INSERT INTO own (v, id) SELECT 'e', 8;
SELECT id, v FROM own ORDER BY id;
> 7|d
> 8|e

-- Such a key with a DEFAULT of its own takes it when left out; a null is still refused.
CREATE TABLE dflt (id INTEGER PRIMARY KEY DEFAULT 5, v VARCHAR(5));
INSERT INTO dflt (v) VALUES ('a');
INSERT INTO dflt VALUES (NULL, 'b');
> #-195
INSERT INTO dflt (v) SELECT 'c';
> #-193
INSERT INTO dflt VALUES (9, 'd');
SELECT id, v FROM dflt ORDER BY id;
> 5|a
> 9|d

-- DEFAULT AUTOINCREMENT follows its table and column across a rename, keeping its number.
CREATE TABLE moved (id BIGINT DEFAULT AUTOINCREMENT PRIMARY KEY, v VARCHAR(5));
INSERT INTO moved (v) VALUES ('a'), ('b');
DELETE FROM moved WHERE id = 2;
ALTER TABLE moved RENAME TO moved2;
INSERT INTO moved2 (v) VALUES ('c');
ALTER TABLE moved2 RENAME id TO n;
INSERT INTO moved2 (v) VALUES ('d');
SELECT n, v FROM moved2 ORDER BY n;
> 1|a
> 3|c
> 4|d
SELECT c."default" FROM SYS.SYSCOLUMN c JOIN SYS.SYSTABLE t ON t.table_id = c.table_id WHERE t.table_name = 'moved2' AND c.column_name = 'n';
> autoincrement
CREATE LOCAL TEMPORARY TABLE tmoved (id BIGINT DEFAULT AUTOINCREMENT PRIMARY KEY, v VARCHAR(5));
INSERT INTO tmoved (v) VALUES ('a'), ('b');
ALTER TABLE tmoved RENAME TO tmoved2;
INSERT INTO tmoved2 (v) VALUES ('c');
SELECT id, v FROM tmoved2 ORDER BY id;
> 1|a
> 2|b
> 3|c
