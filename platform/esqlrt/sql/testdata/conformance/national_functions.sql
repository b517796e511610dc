-- The string functions on national values in a database of windows-1252 (its national set UTF-8):
-- they count a national value's characters, not its bytes, as LENGTH does: a piece of one is whole
-- characters, a position is the character's, and a value looked for in one is looked for as a
-- national value. UPPER, LOWER, UCASE and LCASE change the case of letters beyond ASCII in either
-- set; a letter whose other case the database's set lacks (µ, whose capital is Greek) stays.
CREATE TABLE t (id INTEGER PRIMARY KEY, c VARCHAR(10), n NVARCHAR(10), piece NVARCHAR(4));
INSERT INTO t (id, c, n) VALUES (1, 'äöüxµÿ', N'äöü€Ωx');
SELECT SUBSTR(n, 2, 2), SUBSTRING(n, 4), SUBSTR(n, -2), SUBSTR(n, 5, 9), LEFT(n, 4), LEFT(n, 0) FROM t;
> öü|€Ωx|Ωx|Ωx|äöü€|
SELECT LENGTH(SUBSTR(n, 2, 3)), LENGTH(LEFT(n, 5)), hex(SUBSTR(n, 4, 1)), hex(LEFT(n, 1)) FROM t;
> 3|5|E282AC|C3A4
SELECT LOCATE(n, N'Ω'), LOCATE(n, 'x'), LOCATE(n, 'ü', 3), LOCATE(n, 'ä', 2), INSTR(n, N'€'), INSTR(n, 'ö') FROM t;
> 5|6|3|0|4|2
SELECT LOCATE(c, N'xµ'), INSTR(c, N'ü'), LOCATE(N'xäöü', c) FROM t;
> 4|3|0
-- Character values count the database's characters, one byte each.
SELECT SUBSTR(c, 2, 2), LEFT(c, 2), LOCATE(c, 'x'), INSTR(c, 'ü'), LENGTH(SUBSTR(c, 3)) FROM t;
> öü|äö|4|3|4
-- A piece stored into a national column is whole characters, and counted as such.
UPDATE t SET piece = SUBSTR(n, 3, 4);
SELECT hex(piece), LENGTH(piece) FROM t;
> C3BCE282ACCEA978|4
UPDATE t SET piece = LEFT(n, 5);
> #-638
UPDATE t SET piece = SUBSTR(c, 2, 4);
SELECT piece, hex(piece) FROM t;
> öüxµ|C3B6C3BC78C2B5
-- A host value looked for in a national value is national: the characters the database's set lacks
-- are found.
CREATE TABLE found (at INTEGER);
INSERT INTO found SELECT LOCATE(n, ?) FROM t;
< string:Ω
< nstring:€
< string:ö
SELECT at FROM found ORDER BY at;
> 2
> 4
> 5
-- The other case of letters beyond ASCII.
SELECT UPPER(c), LOWER(UPPER(c)), hex(UPPER(c)), UCASE(n), LCASE(N'ÄÖÜ€ΩΣ'), UPPER(N'µÿ') FROM t;
> ÄÖÜXµŸ|äöüxµÿ|C4D6DC58B59F|ÄÖÜ€ΩX|äöü€ωσ|ΜŸ
SELECT LENGTH(UPPER(n)), hex(LCASE(UPPER(n))) FROM t;
> 6|C3A4C3B6C3BCE282ACCF8978
