-- National values beside character values in a database of windows-1252 (its national set UTF-8):
-- a national value stored into a character column takes the database's set (a character the set
-- lacks becomes its substitute, 0x1A) and counts its characters there; a national value compared
-- with character values, in an IN, a BETWEEN, a subquery or a set operation, compares as national
-- values do, by the database's case rule.
CREATE TABLE t (id INTEGER PRIMARY KEY, c VARCHAR(10), c1 VARCHAR(1), lc LONG VARCHAR, n NVARCHAR(10), ln LONG NVARCHAR);
INSERT INTO t (id, c, n) VALUES (1, 'é', N'é');
INSERT INTO t (id, c) VALUES (2, N'é');
INSERT INTO t (id, c, lc) VALUES (3, N'Ω', N'aΩb');
UPDATE t SET lc = n, c1 = n, ln = c WHERE id = 1;
INSERT INTO t (id, c, ln) SELECT 4, n, c FROM t WHERE id = 1;
INSERT INTO t (id, c, c1, n) VALUES (?, ?, ?, ?);
< int:5|nstring:é|nstring:É|string:É
SELECT id, hex(c), hex(c1), hex(lc), hex(n), hex(ln) FROM t ORDER BY id;
> 1|E9|E9|E9|C3A9|C3A9
> 2|E9||||
> 3|1A||611A62||
> 4|E9||||C3A9
> 5|E9|C9||C389|
UPDATE t SET c1 = N'éé' WHERE id = 1;
> #-638
UPDATE t SET c1 = n || N'x' WHERE id = 1;
> #-638
-- Compared: each form finds the row whose national value is the character value.
SELECT id FROM t WHERE c = n ORDER BY id;
> 1
> 5
SELECT id FROM t WHERE n = c ORDER BY id;
> 1
> 5
SELECT id FROM t WHERE n <> c ORDER BY id;
SELECT id FROM t WHERE n = 'É' ORDER BY id;
> 1
> 5
SELECT id FROM t WHERE c < n ORDER BY id;
SELECT id FROM t WHERE n IN ('x', 'é') ORDER BY id;
> 1
> 5
SELECT id FROM t WHERE c IN (N'x', N'é') ORDER BY id;
> 1
> 2
> 4
> 5
SELECT id FROM t WHERE n BETWEEN 'é' AND 'é' ORDER BY id;
> 1
> 5
SELECT id FROM t WHERE c BETWEEN N'é' AND N'É' ORDER BY id;
> 1
> 2
> 4
> 5
SELECT id FROM t WHERE n IN (SELECT c FROM t WHERE id = 2) ORDER BY id;
> 1
> 5
SELECT id FROM t WHERE c IN (SELECT n FROM t) ORDER BY id;
> 1
> 2
> 4
> 5
SELECT id FROM t AS outer_t WHERE EXISTS (SELECT 1 FROM t AS t2 WHERE t2.c = outer_t.n AND t2.id = 2) ORDER BY id;
> 1
> 5
SELECT a.id, b.id FROM t AS a JOIN t AS b ON a.n = b.c WHERE b.id = 2 ORDER BY a.id;
> 1|2
> 5|2
-- A view's, a common table expression's and a derived table's national columns compare as such.
CREATE VIEW nv AS SELECT id, n FROM t;
SELECT count(*) FROM nv JOIN t ON nv.n = t.c;
> 8
WITH x AS (SELECT n AS m FROM t) SELECT count(*) FROM x, t WHERE t.c = x.m;
> 8
SELECT count(*) FROM (SELECT n AS m FROM t) AS d JOIN t ON d.m = t.c;
> 8
SELECT id, CASE n WHEN 'é' THEN 'same' ELSE 'other' END FROM t WHERE n IS NOT NULL ORDER BY id;
> 1|same
> 5|same
-- A character the database's set lacks is no match for its substitute there.
SELECT id FROM t WHERE c = N'Ω' OR lc IN (N'aΩb');
SELECT count(*) FROM (SELECT c FROM t WHERE id = 3 UNION SELECT N'Ω') AS u;
> 2
-- Set operations keep one of each value, whichever set it came in.
SELECT count(*) FROM (SELECT c FROM t WHERE id = 1 UNION SELECT n FROM t WHERE id = 1) AS u;
> 1
SELECT c FROM t WHERE id = 2 UNION SELECT n FROM t WHERE id = 1;
> é
SELECT n FROM t WHERE id = 1 INTERSECT SELECT c FROM t WHERE id = 2;
> é
SELECT count(*) FROM (SELECT c FROM t WHERE id = 2 EXCEPT SELECT n FROM t) AS u;
> 0
SELECT hex(x) FROM (SELECT c AS x FROM t WHERE id = 3 UNION ALL SELECT n FROM t WHERE id = 1) AS u ORDER BY 1;
> 1A
> C3A9
SELECT coalesce(c1, n), n || c, max(n) FROM t WHERE id = 5;
> É|Éé|É
-- Host values take the set of what they stand beside.
CREATE TABLE hits (id INTEGER);
INSERT INTO hits SELECT id FROM t WHERE n = ?;
< nstring:é
< string:é
INSERT INTO hits SELECT id FROM t WHERE c = ?;
< nstring:é
SELECT id, count(*) FROM hits GROUP BY id ORDER BY id;
> 1|3
> 2|1
> 4|1
> 5|3
