-- Host values take their columns' types as literals do. Each statement below runs again and again
-- with values that fit (the runtime then sends them as they are), then with each kind of value the
-- column refuses or changes: the same refusal, and the same rows, as the literals' further down.
CREATE TABLE h (id INTEGER PRIMARY KEY, name VARCHAR(3), small SMALLINT, tiny TINYINT, code CHAR(2), n NUMERIC(6,2), big BIGINT);
INSERT INTO h (id, name, small, tiny) VALUES (?, ?, ?, ?);
< int:1|string:abc|int:42|int:7
< int:2|string:éé|int:-32768|int:0
< int:3|string:|int:32767|int:255
< int:4|string:a|int:32768|int:1
> #-158
< int:4|string:a|int:1|int:-1
> #-158
< int:4|string:a|int:1|int:256
> #-158
< int:4|string:abcd|int:1|int:1
> #-638
< int:4|string:éabc|int:1|int:1
> #-638
< int:4|string:a|string:abc|int:1
> #-157
< string:abc|string:a|int:1|int:1
> #-157
< null|string:a|int:1|int:1
> #-195
< bigint:4|string:a|bigint:9000000000|int:1
> #-158
< int:4|string:ab  |double:7.9|int:1
< int:5|string:éab|string: 12 |null
< bigint:6|null|int:-1|int:1
INSERT INTO h (id, code, n, big) VALUES (?, ?, ?, ?);
< int:7|string:x|double:1234.567|bigint:9000000000
< int:8|int:12|string:-0.5|string:-9223372036854775808
< int:9|int:123|int:1|int:1
> #-638
< int:9|string:x|double:12345.6|int:1
> #-158
< int:9|string:x|string:abc|int:1
> #-157
< int:9|string:x|int:1|string:9223372036854775808
> #-158
< int:9|string:xyz|int:1|int:1
> #-638
< int:9|string:é|int:1|int:1
-- A literal or an expression beside host values is fitted whatever the host values are.
INSERT INTO h (id, name, small) VALUES (?, 'abcd', ?);
< int:10|int:1
> #-638
< int:10|int:2
> #-638
INSERT INTO h (id, name, small) VALUES (?, ? || 'x', ?);
< int:10|string:ab|int:1
< int:11|string:ab|int:1
< int:12|string:abc|int:1
> #-638
-- Markers of one name are host values of their own, each fitted to its column.
INSERT INTO h (id, small, tiny) VALUES (:v, :v, :v);
< int:200|int:200|int:200
< int:201|int:201|int:201
< int:202|int:202|int:300
> #-158
< int:300|int:300|int:300
> #-158
-- Numbered markers take the host values by their numbers; a host value inside an expression is
-- fitted with it.
INSERT INTO h (id, small, name) VALUES (?2, ?1, ?3);
< int:401|int:30|string:abc
< int:402|int:31|string:ab
< int:70000|int:403|string:a
> #-158
< int:1|int:404|string:abcd
> #-638
INSERT INTO h (id, small) VALUES (:i, :v ^ 1);
< int:410|int:6
< int:411|int:7
< int:412|int:32767
< int:413|int:70000
> #-158
-- UPDATE fits its host values as INSERT does.
UPDATE h SET name = ?, small = ? WHERE id = ?;
< string:xy|int:5|int:1
< string:xyz|int:6|int:2
< string:wxyz|int:7|int:3
> #-638
< string:w|int:70000|int:3
> #-158
-- The string_rtruncation option Off cuts a host text as it cuts a literal.
SET TEMPORARY OPTION string_rtruncation = 'Off';
INSERT INTO h (id, name) VALUES (?, ?);
< int:20|string:abcdef
< int:21|string:ab
SET TEMPORARY OPTION string_rtruncation = 'On';
INSERT INTO h (id, name) VALUES (?, ?);
< int:22|string:ab
< int:23|string:ab
< int:24|string:abcdef
> #-638
SELECT id, name, length(name), small, typeof(small), tiny, code, n, big FROM h ORDER BY id;
> 1|xy|2|5|integer|7|NULL|NULL|NULL
> 2|xyz|3|6|integer|0|NULL|NULL|NULL
> 3||0|32767|integer|255|NULL|NULL|NULL
> 4|ab |3|7|integer|1|NULL|NULL|NULL
> 5|éab|3|12|integer|NULL|NULL|NULL|NULL
> 6|NULL|NULL|-1|integer|1|NULL|NULL|NULL
> 7|NULL|NULL|NULL|null|NULL|x|1234.56|9000000000
> 8|NULL|NULL|NULL|null|NULL|12|-0.50|-9223372036854775808
> 9|NULL|NULL|NULL|null|NULL|é|1.00|1
> 10|abx|3|1|integer|NULL|NULL|NULL|NULL
> 11|abx|3|1|integer|NULL|NULL|NULL|NULL
> 20|abc|3|NULL|null|NULL|NULL|NULL|NULL
> 21|ab|2|NULL|null|NULL|NULL|NULL|NULL
> 22|ab|2|NULL|null|NULL|NULL|NULL|NULL
> 23|ab|2|NULL|null|NULL|NULL|NULL|NULL
> 30|abc|3|401|integer|NULL|NULL|NULL|NULL
> 31|ab|2|402|integer|NULL|NULL|NULL|NULL
> 200|NULL|NULL|200|integer|200|NULL|NULL|NULL
> 201|NULL|NULL|201|integer|201|NULL|NULL|NULL
> 410|NULL|NULL|7|integer|NULL|NULL|NULL|NULL
> 411|NULL|NULL|6|integer|NULL|NULL|NULL|NULL
> 412|NULL|NULL|32766|integer|NULL|NULL|NULL|NULL

-- The same values as literals: the same refusals, the same rows.
CREATE TABLE lit (id INTEGER PRIMARY KEY, name VARCHAR(3), small SMALLINT, tiny TINYINT, code CHAR(2), n NUMERIC(6,2), big BIGINT);
INSERT INTO lit (id, name, small, tiny) VALUES (1, 'abc', 42, 7);
INSERT INTO lit (id, name, small, tiny) VALUES (2, 'éé', -32768, 0);
INSERT INTO lit (id, name, small, tiny) VALUES (3, '', 32767, 255);
INSERT INTO lit (id, name, small, tiny) VALUES (4, 'a', 32768, 1);
> #-158
INSERT INTO lit (id, name, small, tiny) VALUES (4, 'a', 1, -1);
> #-158
INSERT INTO lit (id, name, small, tiny) VALUES (4, 'a', 1, 256);
> #-158
INSERT INTO lit (id, name, small, tiny) VALUES (4, 'abcd', 1, 1);
> #-638
INSERT INTO lit (id, name, small, tiny) VALUES (4, 'éabc', 1, 1);
> #-638
INSERT INTO lit (id, name, small, tiny) VALUES (4, 'a', 'abc', 1);
> #-157
INSERT INTO lit (id, name, small, tiny) VALUES ('abc', 'a', 1, 1);
> #-157
INSERT INTO lit (id, name, small, tiny) VALUES (NULL, 'a', 1, 1);
> #-195
INSERT INTO lit (id, name, small, tiny) VALUES (4, 'a', 9000000000, 1);
> #-158
INSERT INTO lit (id, name, small, tiny) VALUES (4, 'ab  ', 7.9, 1);
INSERT INTO lit (id, name, small, tiny) VALUES (5, 'éab', ' 12 ', NULL);
INSERT INTO lit (id, name, small, tiny) VALUES (6, NULL, -1, 1);
INSERT INTO lit (id, code, n, big) VALUES (7, 'x', 1234.567, 9000000000);
INSERT INTO lit (id, code, n, big) VALUES (8, 12, '-0.5', '-9223372036854775808');
INSERT INTO lit (id, code, n, big) VALUES (9, 123, 1, 1);
> #-638
INSERT INTO lit (id, code, n, big) VALUES (9, 'x', 12345.6, 1);
> #-158
INSERT INTO lit (id, code, n, big) VALUES (9, 'x', 'abc', 1);
> #-157
INSERT INTO lit (id, code, n, big) VALUES (9, 'x', 1, '9223372036854775808');
> #-158
INSERT INTO lit (id, code, n, big) VALUES (9, 'xyz', 1, 1);
> #-638
INSERT INTO lit (id, code, n, big) VALUES (9, 'é', 1, 1);
INSERT INTO lit (id, name, small) VALUES (10, 'ab' || 'x', 1), (11, 'ab' || 'x', 1);
INSERT INTO lit (id, name, small) VALUES (12, 'abc' || 'x', 1);
> #-638
INSERT INTO lit (id, small, tiny) VALUES (200, 200, 200), (201, 201, 201);
INSERT INTO lit (id, small, tiny) VALUES (202, 202, 300);
> #-158
INSERT INTO lit (id, small, tiny) VALUES (300, 300, 300);
> #-158
INSERT INTO lit (id, small, name) VALUES (30, 401, 'abc'), (31, 402, 'ab');
INSERT INTO lit (id, small, name) VALUES (403, 70000, 'a');
> #-158
INSERT INTO lit (id, small, name) VALUES (404, 1, 'abcd');
> #-638
INSERT INTO lit (id, small) VALUES (410, 6 ^ 1), (411, 7 ^ 1), (412, 32767 ^ 1);
INSERT INTO lit (id, small) VALUES (413, 70000 ^ 1);
> #-158
UPDATE lit SET name = 'xy', small = 5 WHERE id = 1;
UPDATE lit SET name = 'xyz', small = 6 WHERE id = 2;
UPDATE lit SET name = 'wxyz', small = 7 WHERE id = 3;
> #-638
UPDATE lit SET name = 'w', small = 70000 WHERE id = 3;
> #-158
SET TEMPORARY OPTION string_rtruncation = 'Off';
INSERT INTO lit (id, name) VALUES (20, 'abcdef'), (21, 'ab');
SET TEMPORARY OPTION string_rtruncation = 'On';
INSERT INTO lit (id, name) VALUES (22, 'ab'), (23, 'ab');
INSERT INTO lit (id, name) VALUES (24, 'abcdef');
> #-638
SELECT id FROM (SELECT id, name, small, typeof(small), tiny, code, n, big FROM h EXCEPT SELECT id, name, small, typeof(small), tiny, code, n, big FROM lit) AS d;
SELECT id FROM (SELECT id, name, small, typeof(small), tiny, code, n, big FROM lit EXCEPT SELECT id, name, small, typeof(small), tiny, code, n, big FROM h) AS d;
-- An exclusive or reads each of its operands once: an anonymous marker stays one host value, and
-- a long chain stays a short text.
CREATE TABLE x (id INTEGER PRIMARY KEY, v INTEGER);
INSERT INTO x (id, v) VALUES (?, ? ^ 3);
< int:1|int:5
< int:2|null
< int:3|string:12
SELECT id, v, 6 ^ 3 ^ 1, 1 ^ NULL, -1 ^ 9223372036854775807 FROM x ORDER BY id;
> 1|6|4|NULL|-9223372036854775808
> 2|NULL|4|NULL|-9223372036854775808
> 3|15|4|NULL|-9223372036854775808
