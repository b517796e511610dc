-- The catalogue gives each column the domain of its declared type (the ids SYSDOMAIN names), its
-- width and its scale: fixed types their size in bytes, long types 2147483647, exact types their
-- precision and scale, the others the declared length. A national column's width counts characters
-- (scale 1); in this database of one byte a character a character column's counts bytes. The log's
-- table definitions take the same from the same table.
CREATE TABLE every (k INTEGER PRIMARY KEY, c_small SMALLINT, c_int INT, c_num NUMERIC(9,2), c_num_default NUMERIC, c_real REAL, c_float FLOAT, c_double DOUBLE, c_date DATE, c_char CHAR(4), c_character CHARACTER, c_varchar VARCHAR(20), c_long LONG VARCHAR, c_text TEXT, c_binary BINARY(8), c_long_binary LONG BINARY, c_image IMAGE, c_stamp TIMESTAMP, c_datetime DATETIME, c_time TIME, c_tiny TINYINT, c_big BIGINT, c_uint UNSIGNED INT, c_usmall UNSIGNED SMALLINT, c_ubig UNSIGNED BIGINT, c_bit BIT, c_dec DECIMAL(30,10), c_varbinary VARBINARY(16), c_uuid UNIQUEIDENTIFIER, c_varbit VARBIT(12), c_long_varbit LONG VARBIT, c_xml XML, c_nchar NCHAR(10), c_nvarchar NVARCHAR(20), c_long_n LONG NVARCHAR, c_other MONEYBAG);
SELECT c.column_name, c.domain_id, d.domain_name, c.width, c.scale FROM SYS.SYSTABCOL c JOIN SYS.SYSTABLE t ON t.table_id = c.table_id LEFT JOIN SYS.SYSDOMAIN d ON d.domain_id = c.domain_id WHERE t.table_name = 'every' ORDER BY c.column_id;
> k|2|integer|4|0
> c_small|1|smallint|2|0
> c_int|2|integer|4|0
> c_num|3|numeric|9|2
> c_num_default|3|numeric|30|6
> c_real|4|float|4|0
> c_float|5|double|8|0
> c_double|5|double|8|0
> c_date|6|date|4|0
> c_char|7|char|4|0
> c_character|7|char|1|0
> c_varchar|9|varchar|20|0
> c_long|10|long varchar|2147483647|0
> c_text|10|long varchar|2147483647|0
> c_binary|11|binary|8|0
> c_long_binary|12|long binary|2147483647|0
> c_image|12|long binary|2147483647|0
> c_stamp|13|timestamp|8|0
> c_datetime|13|timestamp|8|0
> c_time|14|time|8|0
> c_tiny|19|tinyint|1|0
> c_big|20|bigint|8|0
> c_uint|21|unsigned int|4|0
> c_usmall|22|unsigned smallint|2|0
> c_ubig|23|unsigned bigint|8|0
> c_bit|24|bit|1|0
> c_dec|27|decimal|30|10
> c_varbinary|28|varbinary|16|0
> c_uuid|29|uniqueidentifier|16|0
> c_varbit|30|varbit|12|0
> c_long_varbit|31|long varbit|2147483647|0
> c_xml|32|xml|2147483647|0
> c_nchar|34|nchar|10|1
> c_nvarchar|35|nvarchar|20|1
> c_long_n|36|long nvarchar|2147483647|0
> c_other|10|long varchar|2147483647|0
-- SYSCOLUMN says the same.
SELECT count(*) FROM SYS.SYSCOLUMN c JOIN SYS.SYSTABCOL x ON x.table_id = c.table_id AND x.column_id = c.column_id WHERE c.domain_id = x.domain_id AND c.width = x.width AND c.scale = x.scale AND c.table_id = (SELECT table_id FROM SYS.SYSTABLE WHERE table_name = 'every');
> 36
-- A view's column of an expression has no declared type: VARCHAR of 32767.
CREATE VIEW shown AS SELECT c_varchar || 'x' AS joined, c_nvarchar FROM every;
SELECT c.column_name, c.domain_id, c.width, c.scale FROM SYS.SYSTABCOL c JOIN SYS.SYSTABLE t ON t.table_id = c.table_id WHERE t.table_name = 'shown' ORDER BY c.column_id;
> joined|9|32767|0
> c_nvarchar|35|20|1
-- A procedure's parameters and result columns as columns of their types.
CREATE PROCEDURE typed (IN a NVARCHAR(5), IN b VARBIT(3)) RESULT (x XML, y VARCHAR(7)) BEGIN SELECT '<a/>', 'y'; END;
SELECT p.parm_name, p.domain_id, p.width, p.scale FROM SYS.SYSPROCPARM p JOIN SYS.SYSPROCEDURE r ON r.proc_id = p.proc_id WHERE r.proc_name = 'typed' ORDER BY p.parm_id;
> a|35|5|1
> b|30|3|0
> x|32|2147483647|0
> y|9|7|0
-- Every domain a declared type has, once.
SELECT domain_id, domain_name, "precision" FROM SYS.SYSDOMAIN ORDER BY domain_id;
> 1|smallint|5
> 2|integer|10
> 3|numeric|30
> 4|float|7
> 5|double|15
> 6|date|NULL
> 7|char|NULL
> 9|varchar|NULL
> 10|long varchar|NULL
> 11|binary|NULL
> 12|long binary|NULL
> 13|timestamp|NULL
> 14|time|NULL
> 19|tinyint|3
> 20|bigint|19
> 21|unsigned int|10
> 22|unsigned smallint|5
> 23|unsigned bigint|20
> 24|bit|1
> 27|decimal|30
> 28|varbinary|NULL
> 29|uniqueidentifier|NULL
> 30|varbit|NULL
> 31|long varbit|NULL
> 32|xml|NULL
> 34|nchar|NULL
> 35|nvarchar|NULL
> 36|long nvarchar|NULL
