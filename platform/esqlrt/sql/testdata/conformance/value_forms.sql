-- A REAL holds what a float holds: the value is the float's, shown by the float's digits.
CREATE TABLE r (id INTEGER PRIMARY KEY, v REAL, d DOUBLE);
INSERT INTO r VALUES (1, 0.1, 0.1), (2, 16777217, 16777217), (3, '2.5', '2.5');
INSERT INTO r VALUES (4, 1e39, 1e39);
> #-158
INSERT INTO r VALUES (5, 'x', 1);
> #-157
UPDATE r SET v = 0.3333333333 WHERE id = 3;
SELECT id, v, d FROM r ORDER BY id;
> 1|0.1|0.1
> 2|16777216.0|16777217.0
> 3|0.33333334|2.5
SELECT id FROM r WHERE v = 16777216;
> 2

-- A moment's fraction has one form: trailing zeros are no part of it, whole seconds have none.
CREATE TABLE m (id INTEGER PRIMARY KEY, ts TIMESTAMP, t TIME);
INSERT INTO m VALUES (1, '2026-12-15 10:00:05.500000', '10:00:05.250'), (2, '2026-12-15 10:00:06.000', '23:59:59.000000');
SELECT id, ts, t FROM m ORDER BY id;
> 1|2026-12-15 10:00:05.5|10:00:05.25
> 2|2026-12-15 10:00:06|23:59:59
SELECT id FROM m WHERE ts = '2026-12-15 10:00:05.50';
> 1
SELECT id FROM m WHERE ts = '2026-12-15 10:00:06.000000' AND t = '23:59:59';
> 2
SELECT id FROM m WHERE ts > '2026-12-15 10:00:05.4900' ORDER BY id;
> 1
> 2
CREATE TABLE mk (ts TIMESTAMP PRIMARY KEY);
INSERT INTO mk VALUES ('2026-01-01 00:00:00.5');
INSERT INTO mk VALUES ('2026-01-01 00:00:00.500');
> #-193

-- An identifier is kept as its 16 bytes however it is given (its text in either case, its bytes, a
-- host value), so equal identifiers compare, key and read back alike.
CREATE TABLE g (id INTEGER PRIMARY KEY, u UNIQUEIDENTIFIER);
INSERT INTO g VALUES (1, '0123ABCD-4567-89ab-cdef-0123456789AB'), (2, x'0123abcd456789abcdef0123456789ab');
INSERT INTO g VALUES (3, 'not-a-uuid');
> #-157
INSERT INTO g VALUES (3, x'0123');
> #-157
INSERT INTO g (id, u) VALUES (?, ?);
< int:3|string:0123abcd-4567-89ab-cdef-0123456789ab
< int:4|string:0123abcd-4567-89ab-cdef-0123456789
> #-157
UPDATE g SET u = 'ffffffff-0000-0000-0000-000000000001' WHERE id = 2;
SELECT id, u FROM g ORDER BY id;
> 1|0123abcd-4567-89ab-cdef-0123456789ab
> 2|ffffffff-0000-0000-0000-000000000001
> 3|0123abcd-4567-89ab-cdef-0123456789ab
SELECT a.id, b.id FROM g a JOIN g b ON a.u = b.u AND a.id < b.id;
> 1|3
SELECT id FROM g WHERE u = x'ffffffff000000000000000000000001';
> 2
CREATE TABLE gk (u UNIQUEIDENTIFIER PRIMARY KEY);
INSERT INTO gk VALUES ('0123abcd-4567-89ab-cdef-0123456789ab');
INSERT INTO gk VALUES (x'0123ABCD456789ABCDEF0123456789AB');
> #-193
