-- A global temporary table is defined for the database, as any table is: its definition commits
-- what came before it. A local one is the connection's own and commits nothing.
CREATE TABLE t (id INT PRIMARY KEY);
INSERT INTO t VALUES (1);
CREATE GLOBAL TEMPORARY TABLE g (a INT);
ROLLBACK;
SELECT count(*) FROM t;
> 1
INSERT INTO g VALUES (5);
SELECT a FROM g;
> 5
INSERT INTO t VALUES (2);
DECLARE LOCAL TEMPORARY TABLE l (a INT);
CREATE LOCAL TEMPORARY TABLE l2 (a INT);
CREATE TEMPORARY TABLE l3 (a INT);
ROLLBACK;
SELECT count(*) FROM t;
> 1
CREATE GLOBAL TEMPORARY TABLE g2 (a INT) ON COMMIT PRESERVE ROWS;
INSERT INTO t VALUES (3);
CREATE GLOBAL TEMPORARY TABLE g3 AS SELECT id FROM t;
ROLLBACK;
SELECT id FROM t ORDER BY id;
> 1
> 3
SELECT count(*) FROM g2;
> 0
