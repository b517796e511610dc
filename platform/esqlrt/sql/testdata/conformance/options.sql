-- The replication agent's options exist unset: a DBA sets them for PUBLIC, reads them back and
-- removes them again; a name the server does not know stays refused.
SET OPTION PUBLIC.External_remote_options = 'Off';
SELECT setting FROM SYS.SYSOPTIONS WHERE user_name = 'PUBLIC' AND "option" = 'External_remote_options';
> Off
SET OPTION PUBLIC.external_REMOTE_options = 'On';
SELECT "option", setting FROM SYS.SYSOPTIONS WHERE user_name = 'PUBLIC' AND lower("option") = 'external_remote_options';
> External_remote_options|On
SET OPTION PUBLIC.Compression = '6';
SET OPTION PUBLIC.Compression = ;
SELECT count(*) FROM SYS.SYSOPTIONS WHERE "option" = 'Compression';
> 0
SET OPTION PUBLIC.No_such_option_here = 'On';
> #-200
-- A stored PUBLIC setting of the server's own stays.
SET OPTION PUBLIC.Blob_threshold = ;
> #-201
