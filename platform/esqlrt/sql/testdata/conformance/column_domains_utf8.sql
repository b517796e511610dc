-- database: COLLATION UCA
-- In a database of UTF-8 the engine counts a character column's length in characters, as it does a
-- national column's: the catalogue says so (width in characters, scale 1), for columns and for
-- parameters alike.
CREATE TABLE words (k INTEGER PRIMARY KEY, fixed CHAR(4), free VARCHAR(3), n NVARCHAR(3), whole LONG VARCHAR, bytes VARBINARY(3));
INSERT INTO words VALUES (1, '日本', 'éüŌ', N'😀😀😀', 'x', X'010203');
SELECT c.column_name, c.domain_id, c.width, c.scale FROM SYS.SYSTABCOL c JOIN SYS.SYSTABLE t ON t.table_id = c.table_id WHERE t.table_name = 'words' ORDER BY c.column_id;
> k|2|4|0
> fixed|7|4|1
> free|9|3|1
> n|35|3|1
> whole|10|2147483647|0
> bytes|28|3|0
SELECT length(free), byte_length(free), length(n), byte_length(n) FROM words;
> 3|6|3|12
CREATE PROCEDURE typed (IN a VARCHAR(5)) BEGIN END;
SELECT p.parm_name, p.domain_id, p.width, p.scale FROM SYS.SYSPROCPARM p JOIN SYS.SYSPROCEDURE r ON r.proc_id = p.proc_id WHERE r.proc_name = 'typed';
> a|9|5|1
