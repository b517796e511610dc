-- Statements the tools send to a database server, one per entry, each entry ended by a line
-- holding only "go". Host values stand as :name or ? where the tools bind them; values the
-- tools format into the text stand as a sample value (owner DBA, table sales, and so on).
-- The line before each entry names the tool that sends it.
-- collation loader: reads SYS.SYSCOLLATION
SELECT collation_order, case_sensitivity, collation_label, db_property( 'AccentSensitive' )
 FROM SYS.SYSCOLLATION, SYS.SYSINFO
 WHERE collation_label = default_collation
go
-- collation loader: reads SYS.SYSCATALOG
SELECT COUNT(*)
 FROM SYS.SYSCATALOG
 WHERE tname = 'SYSCOLLATIONMAPPINGS'
go
-- collation loader: reads SYS.SYSINFO
SELECT cs_label, jdk_label
 FROM SYS.SYSINFO, SYS.SYSCOLLATIONMAPPINGS
 WHERE collation_label = default_collation
go
-- connection layer: sets @kx_extract_where_clause
SET @kx_extract_where_clause = :value
go
-- connection layer: reads SYS.SYSUSERPERM
SELECT user_name from SYS.SYSUSERPERM
go
-- connection layer: db extended property Charset
SELECT db_extended_property( 'Charset', :authority )
go
-- connection layer: db property Charset
SELECT db_property( 'Charset' )
go
-- connection layer: computed value
SELECT CSCONVERT( :src, :destcs, :srccs )
go
-- connection layer: property
SELECT property( :property )
go
-- connection layer: db property
SELECT db_property( :property )
go
-- connection layer: db extended property
SELECT db_extended_property( :property, :ext_parm )
go
-- connection layer: connection property
SELECT connection_property( :property )
go
-- statement helpers: drops a connection
DROP CONNECTION 12
go
-- engine connection: computed value
SELECT cast( left( property('ProductVersion'), locate( property('ProductVersion'), '.' ) - 1 ) as int )
go
-- hook probe: creates tmpSyncHooks
CREATE LOCAL TEMPORARY TABLE tmpSyncHooks ( user_name CHAR(128), user_type SMALLINT, proc_name CHAR(128) ) IN SYSTEM ON COMMIT PRESERVE ROWS ;
go
-- hook probe: reads tmpSyncHooks
SELECT sh.user_name, sh.proc_name FROM tmpSyncHooks sh WHERE  1 = ( IF sh.user_type in (5,12,13,14) THEN IF EXISTS( SELECT * FROM sp_displayroles( sh.user_name, 'expand_down') WHERE role_name = 'MANAGE REPLICATION' AND grant_type != 'ADMIN ONLY') THEN 1 ENDIF ENDIF);
go
-- hook probe: drops tmpSyncHooks
DROP TABLE tmpSyncHooks;
go
-- backup: db property Pagesize
select db_property( 'Pagesize' )
go
-- backup: db extended property File
SELECT db_extended_property( 'File', :str_filenum )
go
-- backup: calls ty_audit_string
CALL ty_audit_string( :audit_str )
go
-- backup: db property LogName
select db_property( 'LogName' )
go
-- backup: db property LogMirrorName
select db_property( 'LogMirrorName' )
go
-- validate: validates
VALIDATE DATABASE
go
-- validate: validates
VALIDATE CHECKSUM
go
-- validate: reads SYS.SYSUSERPERMS
SELECT table_name, user_name FROM SYS.SYSUSERPERMS KEY JOIN SYS.SYSTABLE WHERE table_type in ('BASE', 'MAT VIEW') AND server_type = 'TY' ORDER BY user_name, table_name
go
-- validate: computed value
SELECT if upper(db_property(:prop)) = 'ON' then 1 else 0 endif
go
-- database info: db property File
SELECT
 db_property( 'File' ),
 db_property( 'LogName' ),
 db_property( 'LogMirrorName' ),
 db_property( 'PageSize' ) ,
 db_property( 'Encryption' ),
 db_property( 'EncryptionScope' ),
 db_property( 'BlankPadding' ),
 db_property( 'CaseSensitive' ),
 db_property( 'Checksum' ),
 db_property( 'Collation' ),
 db_extended_property( 'Collation', 'Specification' ),
 db_property( 'Charset' ),
 db_extended_property( 'NCharCollation', 'Specification' ),
 db_property( 'NCharCharset' ),
 db_property( 'CurrentTimelineID' ),
 db_property( 'CurrentTimelineUTCCreationTime' ),
 db_property( 'PreviousTimelineID' ),
 db_property( 'PreviousTimelineUTCCreationTime' ),
 db_property( 'TimelineBranchOffset' ),
 db_property( 'CurrentTransactionLogID' ),
 db_property( 'PreviousTransactionLogID' )

 FROM SYS.DUMMY
go
-- database info: calls dbo.ty_table_page_usage
CALL dbo.ty_table_page_usage()
go
-- upgrade: option Progress_Messages
SET TEMPORARY OPTION Progress_Messages='Formatted'
go
-- collation definitions: reads SYS.SYSCOLLATION
SELECT collation_label, collation_name, collation_order
 FROM SYS.SYSCOLLATION
go
-- collation definitions: reads SYS.SYSCOLLATIONMAPPINGS
SELECT cs_label, so_case_label, so_caseless_label, jdk_label
 FROM SYS.SYSCOLLATIONMAPPINGS
 WHERE collation_label = :clabel
go
-- collation names: reads SYS.SYSTABLE
SELECT table_id FROM SYS.SYSTABLE
 WHERE table_name = 'SYSCOLLATION'
go
-- collation names: reads SYS.SYSCOLLATION
SELECT collation_label, collation_name
 FROM SYS.SYSCOLLATION
 ORDER BY collation_id
go
-- log scan (online): db property CurrentRedoPos
SELECT db_property( 'CurrentRedoPos' )
go
-- log scan (online): db property KXStore
SELECT db_property( 'KXStore' )
go
-- log scan (online): computed value
SELECT REPLACE( db_property( 'LogName' ), '\\', '/' )
go
-- log scan (online): db property LogMirrorName
SELECT db_property( 'LogMirrorName' )
go
-- log scan (online): computed value
SELECT CAST( CURRENT TIMESTAMP as varchar(128) )
go
-- log scan (online): calls ty_audit_string
CALL ty_audit_string( :string )
go
-- log scan (online): reads dbo.sp_list_directory
select file_path, file_type, file_size, cast( modified_date_time as varchar(128) ) from dbo.sp_list_directory( ?, 1 )
go
-- log scan (online): computed value
select read_server_file( ?, 1, 32768 )
go
-- log scan (online): computed value
select read_server_file( ?, 1048577, 1073741824 )
go
-- log scan (online): computed value
select sp_delete_file( ? )
go
-- log translation / replication agent: commit
COMMIT WORK
go
-- log translation / replication agent: transaction begin
BEGIN TRANSACTION
go
-- log translation / replication agent: rollback
ROLLBACK WORK
go
-- log translation / replication agent: synchronization delete start
START SYNCHRONIZATION DELETE
go
-- log translation / replication agent: synchronization delete stop
STOP SYNCHRONIZATION DELETE
go
-- log translation / replication agent: variable @byte_code
CREATE VARIABLE @byte_code LONG BINARY
go
-- log translation / replication agent: drops variable @byte_code
drop variable @byte_code
go
-- unload: current publisher
SELECT CURRENT PUBLISHER FROM DUMMY
go
-- unload: reads SYS.SYSSYNC
SELECT sync_id FROM SYS.SYSSYNC WHERE publication_id IS NOT NULL
go
-- unload: db property LTMTrunc
SELECT db_property('LTMTrunc')
go
-- unload: reads SYS.SYSUSERPERMS
SELECT 1 FROM SYS.SYSUSERPERMS WHERE user_name=CURRENT USER and dbaauth='Y'
go
-- unload: reads dbo.sp_displayroles
SELECT 1 FROM dbo.sp_displayroles( NULL, 'expand_down', 'no_admin' ) WHERE role_name='SELECT ANY TABLE'
go
-- unload: reads dbo.sp_objectpermission()
SELECT 1 FROM dbo.sp_objectpermission() WHERE owner='dbo' and object_name='ty_exec_script' and permission='EXECUTE'
go
-- unload: current user
SELECT CURRENT USER
go
-- unload: reads dbo.ty_conn_info()
select 1 from dbo.ty_conn_info() where Number <> connection_property('Number') and connection_property('EventName',Number) = '' and Number < 1000000000
go
-- unload: property CommandLine
select property('CommandLine')
go
-- unload: reads sp_kxmpxversioninfo()
select ServerType from sp_kxmpxversioninfo();
go
-- unload: computed value
select f_unload_script('all')
go
-- unload: computed value
select f_unload_script('preload')
go
-- unload: computed value
select '-- @post_load_line'
go
-- unload: computed value
select f_unload_script('indexes')
go
-- unload: computed value
select '-- @post_index_line'
go
-- unload: computed value
select f_unload_script('postload')
go
-- unload: reads SYS.SYSPROCEDURE
select 1 from SYS.SYSPROCEDURE where proc_name='ty_exec_script'
go
-- unload: creates procedure ty_exec_script
create temporary procedure ty_exec_script( in filename char(128) ) internal name 'ty_exec_script'
go
-- unload: reads SYS.SYSHISTORY
SELECT 1 FROM SYS.SYSHISTORY WHERE operation IN ( 'UPGRADE', 'INIT' ) AND left( version, 3 ) = '12.'
go
-- unload: variable @db_charset
create variable @db_charset long varchar
go
-- unload: option non_keywords
set temporary option non_keywords=''
go
-- unload: calls ty_exec_script
call ty_exec_script( 'unload.sql' )
go
-- unload: calls ty_exec_script
call ty_exec_script( 'unloadold.sql' )
go
-- unload: calls ty_unload_initialize
call ty_unload_initialize()
go
-- unload: reads a value
select 1 from SYS.DUMMY where varexists('@kx_script_version_major') = 1
go
-- unload: computed value
SELECT @kx_script_version_major, @kx_script_version_minor, @kx_script_version_patch
go
-- unload: calls kx_unload_check_schema_reload_possible
call kx_unload_check_schema_reload_possible()
go
-- unload: reads kx_unload_output_msgs
select * from kx_unload_output_msgs order by line
go
-- unload: reads SYS.SYSKXFILE
SELECT file_name, file_id from SYS.SYSKXFILE WHERE ( segment_type = 'Main' OR segment_type = 'Temp' ) AND len( server_name ) = 0
go
-- unload: reads SYS.SYSUSERPERM
SELECT user_name FROM SYS.SYSUSERPERM WHERE user_name='DBA'
go
-- unload: user name
SELECT user_name()
go
-- unload: reads SYS.SYSUSERPERM
SELECT user_id FROM SYS.SYSUSERPERM WHERE user_name = 'DBA'
go
-- unload: empties ty_unload_listed_users
DELETE FROM ty_unload_listed_users WHERE user_name LIKE 'DBA'
go
-- unload: fills ty_unload_listed_users
INSERT INTO ty_unload_listed_users ( user_name ) SELECT user_name FROM SYS.SYSUSER WHERE user_name LIKE 'DBA'
go
-- unload: fills ty_unload_listed_table
INSERT INTO ty_unload_listed_table( user_name, table_name ) ON EXISTING UPDATE DEFAULTS OFF SELECT creator,tname FROM SYS.SYSCATALOG WHERE tname LIKE 'sales%' AND creator not in ('SYS','cv_systabgroup','TY_DEBUG')
go
-- unload: empties ty_unload_listed_table
DELETE FROM ty_unload_listed_table WHERE table_name LIKE 'sales%'
go
-- unload: empties ty_unload_listed_table
DELETE FROM ty_unload_listed_table WHERE table_name LIKE 'sales%' AND user_name LIKE 'DBA'
go
-- unload: fills kx_unload_listed_table_data
INSERT INTO kx_unload_listed_table_data( user_name, table_name, where_clause ) ON EXISTING UPDATE DEFAULTS ON SELECT user_name,table_name,@kx_extract_where_clause FROM SYS.SYSTABLE JOIN SYS.SYSUSER ON user_id = creator WHERE table_name LIKE 'sales%' AND user_name not in ('SYS','cv_systabgroup','TY_DEBUG') AND table_type = 'BASE'
go
-- unload: fills kx_unload_listed_table_data
INSERT INTO kx_unload_listed_table_data( user_name, table_name, where_clause ) ON EXISTING UPDATE DEFAULTS ON SELECT user_name,table_name,@kx_extract_where_clause FROM SYS.SYSTABLE JOIN SYS.SYSUSER ON user_id = creator WHERE table_name LIKE 'sales%' AND user_name LIKE 'DBA' AND user_name not in ('SYS','cv_systabgroup','TY_DEBUG') AND table_type = 'BASE'
go
-- unload: empties kx_unload_listed_table_data
DELETE FROM kx_unload_listed_table_data WHERE table_name LIKE 'sales%'
go
-- unload: empties kx_unload_listed_table_data
DELETE FROM kx_unload_listed_table_data WHERE table_name LIKE 'sales%' AND user_name LIKE 'DBA'
go
-- unload: creates #hook_dict
create table #hook_dict( name varchar(128) not null unique, value varchar(10240) not null )
go
-- unload: reads #hook_dict
select * from #hook_dict
go
-- unload: drops #hook_dict
drop table #hook_dict
go
-- unload: reads SYS.SYSUSERPERM
SELECT p.user_name,type_name,publisher_address FROM SYS.SYSUSERPERM p,SYS.SYSREMOTETYPE t, SYS.SYSREMOTEUSER u, SYS.SYSUSERPERM subscriber WHERE t.type_id = u.type_id AND u.user_id = subscriber.user_id AND p.publishauth = 'Y' AND subscriber.user_name = 'DBA'
go
-- unload: calls kx_check_dir
call kx_check_dir( '/data/unload/' )
go
-- unload: calls ty_unload_build_definitions
call ty_unload_build_definitions( '/data/unload/' )
go
-- unload: reads kx_extract_defn
SELECT txt FROM kx_extract_defn def ORDER BY line
go
-- unload: reads ty_unload_table_used_java
SELECT user_name, table_name FROM ty_unload_table_used_java uj JOIN SYS.SYSTABLE t ON (t.table_id = uj.table_id) JOIN SYS.SYSUSERPERM u ON (u.user_id = t.creator)
go
-- unload: reads ty_unload_proc_used_java
SELECT user_name, proc_name FROM ty_unload_proc_used_java uj JOIN SYS.SYSPROCEDURE p ON (p.proc_id = uj.proc_id) JOIN SYS.SYSUSERPERM u ON (u.user_id = p.creator)
go
-- reload: calls ty_server_option
call ty_server_option('ConnsDisabled','on')
go
-- reload: computed value
SELECT f_unload_database_info( 1 )
go
-- reload: computed value
SELECT f_unload_create_database(' ', 0, 0, 0, '/data/unload/' )
go
-- reload: option PUBLIC.escape_character
SET OPTION PUBLIC.escape_character='ON'
go
-- reload: computed value
SELECT dateformat( now(), 'yyyy-mm-dd hh:nn:ss' )
go
-- reload: option non_keywords
SET TEMPORARY OPTION non_keywords=''
go
-- reload: option escape_character
SET TEMPORARY OPTION escape_character='ON'
go
-- reload: reads SYS.SYSFILE
SELECT file_name, dbspace_name, file_id FROM SYS.SYSFILE WHERE file_id > 0 AND dbspace_name <> 'temporary' AND store_type <> 'KX' ORDER BY file_id
go
-- reload: calls ty_exec_script
call ty_exec_script( 'kx_verify_reload.sql' )
go
-- reload: calls kx_verify_reload_initialize
call kx_verify_reload_initialize()
go
-- reload: calls kx_unload_dump_verify_tables
call kx_unload_dump_verify_tables( '/data/unload/' )
go
-- reload: calls kx_verify_reload_load_verify_tables
call kx_verify_reload_load_verify_tables( '/data/unload/' )
go
-- reload: computed value
SELECT @kx_striping_flag, @kx_stripe_size_kb
go
-- reload: computed value
SELECT @kx_system_main_size
go
-- reload: calls kx_verify_reload_do_verification
call kx_verify_reload_do_verification()
go
-- reload: reads kx_verify_reload_output_msgs
select * from kx_verify_reload_output_msgs order by line
go
-- reload: reads SYS.SYSTABLE
select sum(table_page_count) + sum(ext_page_count) from SYS.SYSTABLE join SYS.SYSFILE f where f.file_id = 1
go
-- reload data load: reads ty_unload_data
SELECT count(*) from ty_unload_data
go
-- reload data load: reads ty_unload_data
select table_id, user_name, table_name from ty_unload_data order by table_id
go
-- reload data load: reads SYS.SYSCOLUMN
SELECT column_name, pkey, column_id FROM SYS.SYSCOLUMN c WHERE table_id = 734  ORDER BY column_id
go
-- unload: reads SYS.SYSCOLLATIONMAPPINGS
SELECT cs_label from SYS.SYSCOLLATIONMAPPINGS
go
-- unload: reads SYS.SYSCOLLATION
SELECT collation_label, collation_name, collation_order from SYS.SYSCOLLATION
go
-- unload: reads SYS.SYSFILE
SELECT file_name, dbspace_name FROM SYS.SYSFILE WHERE SYSFILE.file_id > 0 AND dbspace_name <> 'temporary' AND store_type <> 2 ORDER BY SYSFILE.file_id
go
-- unload: calls kx_reload_rename_kx_sys_msg_dbspace
call kx_reload_rename_kx_sys_msg_dbspace()
go
-- unload: reads SYS.SYSCATALOG
SELECT 1 FROM SYS.SYSCATALOG WHERE tname = 'SYSSYNC' AND creator = 'SYS'
go
-- unload: reads SYS.SYSTABLE
SELECT 1 FROM SYS.SYSTABLE WHERE table_name = 'ISYSTAB'
go
-- unload: reads SYS.SYSCOLUMN
SELECT column_name FROM SYS.SYSCOLUMN c, SYS.SYSTABLE t WHERE table_name = 'SYSARTICLE' AND creator = 0 AND column_name = 'query' AND c.table_id = t.table_id
go
-- unload: reads SYS.SYSPUBLICATION
SELECT publication_id FROM SYS.SYSPUBLICATION
go
-- unload: reads SYS.SYSJAVACLASS
SELECT class_id from SYS.SYSJAVACLASS
go
-- unload: reads SYS.SYSUSERPERM
SELECT (SELECT user_name FROM SYS.SYSUSERPERM         WHERE user_id = t.creator) FROM SYS.SYSTABLE t WHERE table_name='RowGenerator'
go
-- unload: computed value
select substr( ver_only, 1, major_end - 1 ) as major_version, substr( ver_only, major_end + 1, minor_end - major_end - 1 ) as minor_version, if esd_start > 0 then substr( esd_string, 1, locate( esd_string, '/' )  - 1 ) else '0' endif as esd_number from ( select substr( @@version, locate( @@version, '/' ) + 1, 45 ) as ver_string, substr( ver_string, 1, locate( ver_string, '/' ) - 1 ) as ver_only, locate( ver_only, '.' ) as major_end, locate( ver_only, '.', major_end + 1 ) as minor_end, locate( @@version, '/ESD ' ) as esd_start, substr( @@version, esd_start + 5, 45 ) as esd_string ) as version_info
go
-- unload: reads SYS.SYSKXFILE
SELECT file_name from SYS.SYSKXFILE WHERE segment_type = 'Msg' AND len(server_name) = 0
go
-- unload data: db property pagesize
SELECT db_property('pagesize')
go
-- unload data: reads ty_extract_columns
SELECT column_name FROM ty_extract_columns WHERE table_id = 734 ORDER BY column_id
go
-- unload data: reads SYSCOLUMN
SELECT column_name FROM SYSCOLUMN WHERE table_id = 734 ORDER BY column_id
go
-- replication agent: variable ResendRequestedTime
CREATE VARIABLE ResendRequestedTime TIMESTAMP
go
-- replication agent: variable CurrentTime
CREATE VARIABLE CurrentTime TIMESTAMP
go
-- replication agent: calls dbo.ty_app_register
CALL dbo.ty_app_register( ?, ?, ?, ?, 'N', 'Y', 'MAIN' )
go
-- replication agent: calls dbo.ty_app_get_status
CALL dbo.ty_app_get_status( ?, ?, ? )
go
-- replication agent: calls dbo.ty_app_registration_unlock
CALL dbo.ty_app_registration_unlock()
go
-- replication agent: db property Capabilities
SELECT db_property( 'Capabilities' )
go
-- replication agent: current user
SELECT CURRENT USER
go
-- replication agent: reads SYS.SYSTABLE
SELECT min( table_id )
 FROM SYS.SYSTABLE
 WHERE table_name = 'SYSREMOTEOPTION'
go
-- replication agent: reads SYS.SYSREMOTEUSER
select 1 where exists (select * from SYS.SYSREMOTEUSER where consolidate <> 'Y') and exists (select * from SYS.SYSREMOTEUSER u, SYS.SYSREMOTETYPE t where UCASE(t.type_name) = 'HTTP' and u.type_id = t.type_id )
go
-- replication agent: reads SYS.SYSREMOTEUSER
select user_name, type_name, address from SYS.SYSREMOTEUSER ru,  SYS.SYSREMOTETYPE rt,  SYS.SYSUSERPERM up where ru.consolidate = 'Y' AND rt.type_id = ru.type_id AND ru.user_id = up.user_id
go
-- replication agent: computed value
select if upper( db_property('CaseSensitive') ) = 'OFF' then 'N' else 'Y' endif
go
-- replication agent: db property LogMirrorName
SELECT db_property( 'LogMirrorName' )
go
-- replication agent: db name
select db_name()
go
-- replication agent: sets CurrentTime
SET CurrentTime = CURRENT TIMESTAMP
go
-- replication agent: reads SYS.SYSSUBSCRIPTION
SELECT DISTINCT ss.user_id
 FROM SYS.SYSSUBSCRIPTION ss,
 SYS.SYSARTICLE sa
 WHERE ss.publication_id = sa.publication_id
 AND sa.where_expr IS NOT NULL
go
-- replication agent: reads SYS.SYSSUBSCRIPTION
SELECT publication_id,
 user_id,
 subscribe_by,
 created,
 started
 FROM SYS.SYSSUBSCRIPTION
 ORDER BY created desc
go
-- replication agent: reads SYS.SYSREMOTEUSER
SELECT count(*) FROM SYS.SYSREMOTEUSER NATURAL JOIN SYS.SYSUSERPERM
 WHERE user_name = :name
go
-- replication agent: reads SYS.SYSREMOTEUSER
SELECT rereceive_count, log_received, log_sent, confirm_sent
 FROM SYS.SYSREMOTEUSER NATURAL JOIN SYS.SYSUSERPERM
 WHERE user_name = :name
go
-- replication agent: reads SYS.SYSREMOTETYPE
SELECT type_name, publisher_address
 FROM SYS.SYSREMOTETYPE t
 WHERE exists( SELECT user_id FROM SYSREMOTEUSER r
 WHERE r.type_id = t.type_id )
 ORDER BY type_id
go
-- replication agent: reads SYS.SYSREMOTEUSER
SELECT COUNT(*) FROM SYS.SYSREMOTEUSER
 WHERE frequency = 'A'
go
-- replication agent: reads SYS.SYSREMOTEUSER
SELECT min( 60*60*hour(send_time)
 + 60*minute( send_time )
 + second( send_time ) )
 FROM SYS.SYSREMOTEUSER
 WHERE frequency = 'P'
go
-- replication agent: reads SYS.SYSREMOTEUSER
SELECT min(confirm_sent)
 FROM SYS.SYSREMOTEUSER ru, SYS.SYSSUBSCRIPTION sub
 WHERE ru.user_id = sub.user_id
 AND sub.started IS NOT NULL
go
-- replication agent: reads SYS.SYSREMOTEUSER
SELECT min(confirm_sent)
 FROM SYS.SYSREMOTEUSER
go
-- replication agent: reads SYS.SYSREMOTEUSER
SELECT min(log_sent)
 FROM SYS.SYSREMOTEUSER ru, SYS.SYSSUBSCRIPTION sub
 WHERE ru.user_id = sub.user_id
 AND sub.started IS NOT NULL
go
-- replication agent: reads SYS.SYSREMOTEUSER
SELECT min(log_sent)
 FROM SYS.SYSREMOTEUSER
go
-- replication agent: sets ResendRequestedTime
SET ResendRequestedTime = CURRENT TIMESTAMP
go
-- replication agent: computed value
SELECT seconds( ResendRequestedTime, current timestamp )
go
-- replication agent: reads SYS.SYSREMOTETYPE
SELECT r.user_id,
 user_name,
 consolidate,
 type_name,
 address,
 send_count,
 resend_count,
 log_sent,
 confirm_sent,
 rereceive_count,
 log_received,
 confirm_received,
 frequency,
 (60*60*hour( send_time )
 + 60*minute( send_time )
 + second( send_time )) as send_time_secs,
 (60*60*hour( time_sent )
 + 60*minute( time_sent )
 + second( time_sent )) as time_sent_secs_today,
 (60*60*hour( CurrentTime )
 + 60*minute( CurrentTime )
 + second( CurrentTime )) as current_time_secs,
 seconds( time_received, time_sent ),
 seconds( time_sent, CurrentTime ),
 days( time_sent, CurrentTime ),
 isnull(if log_sent < log_send then
 'Y'
 else
 'N'
 endif, 'N' ) as log_sent_lt_log_send,
 isnull(if time_sent > CurrentTime then
 'Y'
 else
 'N'
 endif, 'N' ) as sent_in_future
 FROM SYS.SYSREMOTETYPE KEY JOIN
 SYS.SYSREMOTEUSER r KEY JOIN SYS.SYSUSERPERM
go
-- replication agent: reads SYS.SYSREMOTEUSER
SELECT resend_count FROM SYS.SYSREMOTEUSER KEY JOIN SYS.SYSUSERPERM
 WHERE user_name = :name
go
-- replication agent: reads SYS.SYSUSERPERM
SELECT (SELECT user_name FROM SYS.SYSUSERPERM AS u
 WHERE u.user_id=p.creator)
 || '.'
 || p.publication_name
 FROM SYS.SYSPUBLICATION p
 WHERE p.publication_id = :pub_id
go
-- replication agent: reads SYS.SYSUSERPERMS
SELECT p.user_name FROM SYS.SYSUSERPERMS p, SYS.SYSOPTIONS o WHERE	CAST( p.user_id AS VARCHAR(128) ) = o.setting AND upper(o.user_name) = 'PUBLIC' AND upper(o."option") = 'DB_PUBLISHER'
go
-- replication agent: reads SYS.SYSUSERPERMS
SELECT user_name FROM SYS.SYSUSERPERMS WHERE publishauth = 'Y'
go
-- replication agent: reads SYS.SYSREMOTEUSER
SELECT min(confirm_sent)
 FROM SYS.SYSREMOTEUSER ru, SYS.SYSSUBSCRIPTION sub
 WHERE ru.user_id = sub.user_id
 AND ru.send_count <> 0
 AND sub.started IS NOT NULL
go
-- replication agent: reads SYS.SYSREMOTEUSER
SELECT min(confirm_sent)
 FROM SYS.SYSREMOTEUSER
 WHERE send_count <> 0
go
-- replication agent: reads SYS.SYSSYNC
SELECT min( progress )
 FROM SYS.SYSSYNC
 WHERE publication_id IS NOT NULL
 AND site_name IS NOT NULL
 AND progress IS NOT NULL
go
-- replication agent: reads SYS.SYSREMOTEOPTIONTYPE
SELECT count(*) FROM SYS.SYSREMOTEOPTIONTYPE
go
-- replication agent: reads SYS.SYSUSERPERM
SELECT count(*), min(sup.user_id)
 FROM SYS.SYSUSERPERM sup,
 SYS.SYSREMOTEOPTIONTYPE srot,
 SYS.SYSREMOTEOPTION sro,
 SYS.SYSREMOTETYPE srt,
 SYS.SYSOPTIONS so
 WHERE sup.user_id = sro.user_id
 AND srot.option_id = sro.option_id
 AND srt.type_id = srot.type_id
 AND CAST( sup.user_id AS VARCHAR(128) ) = so."setting"
 AND UCASE( so.user_name ) = 'PUBLIC'
 AND UCASE( so."option" ) = 'DB_PUBLISHER'
 AND UCASE( srt.type_name ) = ucase( :link_name )
 AND UCASE( srot."option" ) = ucase( :option )
go
-- replication agent: reads SYS.SYSUSERPERM
SELECT count(*), min( sro.user_id )
 FROM SYS.SYSUSERPERM sup,
 SYS.SYSREMOTEOPTIONTYPE srot,
 SYS.SYSREMOTEOPTION sro,
 SYS.SYSREMOTETYPE srt,
 SYS.SYSGROUP ssg,
 SYS.SYSOPTIONS so
 WHERE sro.user_id = ssg.group_id
 AND ssg.group_member = sup.user_id
 AND CAST( sup.user_id AS VARCHAR(128) ) = so."setting"
 AND UCASE( so.user_name ) = 'PUBLIC'
 AND UCASE( so."option" ) = 'DB_PUBLISHER'
 AND srot.option_id = sro.option_id
 AND srt.type_id = srot.type_id
 AND UCASE( srt.type_name ) = ucase( :link_name )
 AND UCASE( srot."option" ) = ucase( :option )
go
-- replication agent: reads SYS.SYSREMOTEOPTIONTYPE
SELECT sro."setting"
 FROM SYS.SYSREMOTEOPTIONTYPE srot,
 SYS.SYSREMOTEOPTION sro,
 SYS.SYSREMOTETYPE srt
 WHERE srot.option_id = sro.option_id
 AND srt.type_id = srot.type_id
 AND UCASE( srt.type_name ) = ucase( :link_name )
 AND UCASE( srot."option" ) = ucase( :option )
 AND sro.user_id = :user_or_group_id
go
-- replication agent: reads SYS.SYSUSERPERM
SELECT count(*), min(sup.user_id)
 FROM SYS.SYSUSERPERM sup,
 SYS.SYSREMOTEOPTIONTYPE srot,
 SYS.SYSREMOTEOPTION sro,
 SYS.SYSREMOTETYPE srt
 WHERE sup.user_id = sro.user_id
 AND srot.option_id = sro.option_id
 AND srt.type_id = srot.type_id
 AND sup.publishauth = 'Y'
 AND UCASE( srt.type_name ) = ucase( :link_name )
 AND UCASE( srot."option" ) = ucase( :option )
go
-- replication agent: reads SYS.SYSUSERPERM
SELECT count(*), min( sro.user_id )
 FROM SYS.SYSUSERPERM sup,
 SYS.SYSREMOTEOPTIONTYPE srot,
 SYS.SYSREMOTEOPTION sro,
 SYS.SYSREMOTETYPE srt,
 SYS.SYSGROUP ssg
 WHERE sro.user_id = ssg.group_id
 AND ssg.group_member = sup.user_id
 AND sup.publishauth = 'Y'
 AND srot.option_id = sro.option_id
 AND srt.type_id = srot.type_id
 AND UCASE( srt.type_name ) = ucase( :link_name )
 AND UCASE( srot."option" ) = ucase( :option )
go
-- replication agent: calls qn_getlasterr
call qn_getlasterr(?, ?)
go
-- replication agent: creates #hook_dict
create table #hook_dict( name varchar(128) not null unique, value varchar(10240) not null )
go
-- replication agent: reads #hook_dict
select * from #hook_dict
go
-- replication agent: drops #hook_dict
drop table #hook_dict
go
-- sync client: db property file
SELECT DB_PROPERTY( 'file' )
go
-- sync client: reads SYS.SYSTAB
SELECT t.table_name, u.user_name
 FROM SYS.SYSTAB t KEY JOIN SYS.SYSUSER u
 WHERE t.table_id = :tid
go
-- sync client: empties #hook_dict
delete from #hook_dict
go
-- sync client: db property CharSet
SELECT rtrim( db_property( 'CharSet' ) )
go
-- sync client: calls dbo.ty_app_register
CALL dbo.ty_app_register( NULL, ?, ?, ?, 'Y', 'N', 'Main' )
go
-- sync client: declares dbsync_pubs
DECLARE LOCAL TEMPORARY TABLE dbsync_pubs (
 pid unsigned integer
 ) IN SYSTEM ON COMMIT PRESERVE ROWS
go
-- sync client: declares dbsync_tables
DECLARE LOCAL TEMPORARY TABLE dbsync_tables (
 tid unsigned integer
 ) IN SYSTEM ON COMMIT PRESERVE ROWS
go
-- sync client: declares dbsync_cols
DECLARE LOCAL TEMPORARY TABLE dbsync_cols (
 pid unsigned integer,
 tid unsigned integer,
 cid unsigned integer
 ) IN SYSTEM ON COMMIT PRESERVE ROWS
go
-- sync client: fills #hook_dict
INSERT INTO #hook_dict VALUES( :?, :? )
go
-- sync client: computed value
SELECT
 IF( property( 'ProductVersion' ) not like :CDV_maj_ver || '.'
 || :CDV_min_ver || '.' || :CDV_patch_ver || '.%' )
 THEN 1
 ELSE IF( upper( db_property( 'capabilities' ) )
 not like '%[456789ABCDEF]_________________' )
 THEN 2
 ELSE IF( isnull(
 lower( db_property( 'KXStore' ) ), 'off' ) <> 'off' )
 THEN 3
 ELSE 0
 ENDIF
 ENDIF
 ENDIF
go
-- sync client: connection property Name
SELECT connection_property( 'Name' )
go
-- sync client: creates #hook_dict
create table #hook_dict( name varchar(128) not null unique, value varchar(10240) not null )
go
-- sync client: drops #hook_dict
drop table #hook_dict
go
-- sync client: reads SYS.SYSSYNCPROFILE
SELECT profile_defn
 FROM SYS.SYSSYNCPROFILE
 WHERE profile_name = :name
 FOR READ ONLY
go
-- sync client: reads SYS.SYSCERTIFICATE
SELECT contents
 FROM SYS.SYSCERTIFICATE
 WHERE cert_name = :gc_name
 FOR READ ONLY
go
-- sync client: connection property truncate_timestamp_values
SELECT connection_property( 'truncate_timestamp_values' ),
 connection_property( 'default_timestamp_increment' )
go
-- sync client: reads #hook_dict
select * from #hook_dict
go
-- sync client: calls ty_sync_sub
CALL ty_sync_sub( :uoPubId, :uoSiteName, 'SET PROGRESS',
 :uoProgress )
go
-- sync client: calls ty_sync_sub
CALL ty_sync_sub( :ulsPubId, :ulsSiteName, 'SET LOG_SENT',
 :ulsProgress )
go
-- sync client: calls ty_sync_sub
CALL ty_sync_sub( :uldtPubId,
 :uldtSiteName,
 'SET LASTDOWNLOADTIME',
 :datestr )
go
-- sync client: calls ty_sync_sub
CALL ty_sync_sub( :uldtPubId,
 :uldtSiteName,
 'SET LASTUPLOADTIME',
 :datestr )
go
-- sync client: calls ty_sync_sub
CALL ty_sync_sub( :uldtPubId,
 :uldtSiteName,
 'SET GENERATION_NUMBER',
 :gen_num )
go
-- sync client: calls ty_sync_sub
CALL ty_sync_sub( NULL, :sesUserName, 'SET EXTENDED_STATE',
 :sesState )
go
-- sync client: calls ty_sync_sub
CALL ty_sync_sub( NULL, :spb_user, 'SET SERVER_PROTOCOL',
 :spb_bits )
go
-- sync client: computed value
SELECT DATEFORMAT( :uldtTime, 'YYYY-MM-DD HH:NN:SS.SSSSSS' )
go
-- sync client: reads SYS.SYSSYNC
SELECT min( s.progress )
 FROM SYS.SYSSYNC s JOIN SYS.SYSPUBLICATION p
 WHERE s.publication_id IS NOT NULL
 AND s.site_name IS NOT NULL
 AND s.progress IS NOT NULL
 AND p.sync_type = 0
go
-- sync client: reads SYS.SYSREMOTEUSER
SELECT min(confirm_sent)
 FROM SYS.SYSREMOTEUSER ru, SYS.SYSSUBSCRIPTION sub
 WHERE ru.user_id = sub.user_id
 AND sub.started IS NOT NULL
go
-- sync client: reads SYS.SYSREMOTEUSER
SELECT min(confirm_sent)
 FROM SYS.SYSREMOTEUSER
go
-- sync client: reads SYS.SYSSYNC
SELECT script_version
 FROM SYS.SYSSYNC
 WHERE sync_id = :GSV_syncId
go
-- sync client: fills #hook_dict
INSERT INTO #hook_dict VALUES( :HDP_name, CURRENT TIMESTAMP )
go
-- sync client: computed value
SELECT dbo.ty_convert_timestamp_to_vz_progress( :TP_time )
go
-- sync client: computed value
SELECT dbo.ty_convert_timestamp_to_vz_progress(
 CURRENT TIMESTAMP )
go
-- sync client: schema change lock on
LOCK FEATURE 'synchronization schema' ON
go
-- sync client: computed value
SELECT
 IF DB_PROPERTY( 'SynchronizationSchemaChangeActive' ) = 'On'
 THEN 1 ELSE 0  END IF
go
-- sync client: schema change lock off
LOCK FEATURE 'synchronization schema' OFF
go
-- sync client: connection property number
SELECT connection_property( 'number' )
go
-- sync client: calls dbo.ty_locks
call dbo.ty_locks( 0, ?, ? )
go
-- sync client: drops a connection
DROP CONNECTION 12
go
-- sync client: variable log_offset
create variable log_offset varchar(128)
go
-- sync client: calls ty_start_recording_commits
call ty_start_recording_commits( log_offset )
go
-- sync client: reads log_offset
select log_offset from SYS.DUMMY
go
-- sync client: drops variable log_offset
drop variable log_offset
go
-- sync client: calls ty_stop_recording_commits
call ty_stop_recording_commits()
go
-- sync client: calls DBA.sales_upload_insert
call DBA.sales_upload_insert()
go
-- sync client: fills #hook_dict
INSERT INTO #hook_dict VALUES( :HDP_rawrow, :HDP_buf )
go
-- sync client: computed value
SELECT dbo.ty_convert_vz_progress_to_timestamp( :HDP_progress )
go
-- sync client: fills #hook_dict
INSERT INTO #hook_dict VALUES( :HDP_timestamprow, :HDP_buf )
go
-- sync client: reads SYS.SYSSYNC
SELECT COUNT( * ),
 MAX( IF s.site_name IS NULL THEN 0
 ELSE BYTE_LENGTH( s.site_name ) ENDIF ),
 MAX( IF s."option" IS NULL THEN 0
 ELSE BYTE_LENGTH( s."option" ) ENDIF ),
 MAX( IF s.server_connect IS NULL THEN 0
 ELSE BYTE_LENGTH( s.server_connect ) ENDIF ),
 MAX( IF s.server_conn_type IS NULL THEN 0
 ELSE BYTE_LENGTH( s.server_conn_type ) ENDIF ),
 MAX( IF s.extended_state IS NULL THEN 0
 ELSE BYTE_LENGTH( s.extended_state ) ENDIF ),
 MAX( IF s.subscription_name IS NULL THEN 0
 ELSE BYTE_LENGTH( s.subscription_name ) ENDIF ),
 MAX( IF p.publication_name IS NULL THEN 0
 ELSE BYTE_LENGTH( p.publication_name ) ENDIF ),
 SUM( 6 + BYTE_LENGTH( STRING( s.site_name, s."option",
 s.server_connect, s.server_conn_type,
 s.extended_state, s.subscription_name,
 p.publication_name )))
 FROM SYS.SYSSYNC s LEFT OUTER JOIN SYS.SYSPUBLICATION p
 WHERE s.type = 'D'
go
-- sync client: reads SYS.SYSSYNC
SELECT s.sync_id, s.publication_id, s.progress, s.site_name, s."option",
 s.server_connect, s.server_conn_type,
 IFNULL( s.last_download_time, DATETIME( '1900-01-01' ),
 s.last_download_time ),
 s.last_upload_time, s.created, s.log_sent, s.generation_number,
 s.extended_state, s.subscription_name,
 s.server_protocol,
 p.publication_name, p.sync_type
 FROM SYS.SYSSYNC s LEFT OUTER JOIN SYS.SYSPUBLICATION p
 WHERE s.type = 'D'
 ORDER BY
 
 
 ( IF s.site_name IS NULL THEN 0 ELSE 1 ENDIF ),
 s.publication_id, s.site_name
go
-- sync client: empties dbsync_pubs
DELETE FROM dbsync_pubs
go
-- sync client: fills dbsync_pubs
INSERT INTO dbsync_pubs
 SELECT DISTINCT publication_id
 FROM SYS.SYSSYNC
 WHERE publication_id IS NOT NULL
 AND site_name IS NOT NULL
 AND type = 'D'
go
-- sync client: empties dbsync_tables
DELETE FROM dbsync_tables
go
-- sync client: fills dbsync_tables
INSERT INTO dbsync_tables
 SELECT DISTINCT a.table_id
 FROM dbsync_pubs pl INNER JOIN SYS.SYSARTICLE a
 ON pl.pid = a.publication_id
 ORDER BY a.table_id
go
-- sync client: empties dbsync_cols
DELETE FROM dbsync_cols
go
-- sync client: fills dbsync_cols
INSERT INTO dbsync_cols
 SELECT p.pid, c.table_id, c.column_id
 FROM dbsync_pubs p JOIN SYS.SYSARTICLECOL c
 ON p.pid = c.publication_id
go
-- sync client: fills dbsync_cols
INSERT INTO dbsync_cols
 SELECT p.pid, a.table_id, c.column_id
 FROM dbsync_pubs p JOIN SYS.SYSARTICLE a ON (a.publication_id = p.pid)
 JOIN SYS.SYSTABCOL c ON a.table_id = c.table_id
 WHERE NOT EXISTS( SELECT *
 FROM dbsync_cols
 WHERE pid = p.pid AND tid = a.table_id )
go
-- sync client: reads dbsync_pubs
SELECT count(*), count( distinct table_id )
 FROM dbsync_pubs pl JOIN SYS.SYSARTICLE a
 ON pl.pid = a.publication_id
go
-- sync client: reads dbsync_tables
SELECT tl.tid, t.table_name, u.user_name
 FROM dbsync_tables tl JOIN SYS.SYSTAB t ON tl.tid = t.table_id
 KEY JOIN SYS.SYSUSER u
 ORDER BY table_id
go
-- sync client: reads dbsync_cols
SELECT count( * ), sum( byte_length( column_name ) + 1 )
 FROM dbsync_cols dc INNER JOIN SYS.SYSTABCOL c
 ON dc.tid = c.table_id AND dc.cid = c.column_id
go
-- sync client: reads dbsync_cols
SELECT dc.pid, dc.tid,
 c.column_name, c.domain_id, c.width, c.scale,
 IF c.nulls='Y' THEN 1 ELSE 0 ENDIF,
 IF ic.sequence IS NULL THEN 0 ELSE 1 ENDIF
 FROM dbsync_cols dc INNER JOIN SYS.SYSTABCOL c
 ON dc.tid = c.table_id AND dc.cid = c.column_id
 LEFT OUTER JOIN SYS.SYSIDXCOL ic
 ON ( ic.table_id = c.table_id
 AND ic.column_id = c.column_id AND ic.index_id = 0)
 ORDER BY dc.pid, dc.tid, dc.cid
go
-- sync client: reads dbsync_tables
SELECT count(*)
 FROM dbsync_tables t join SYS.SYSFKEY f
 ON (f.foreign_table_id = t.tid)
go
-- sync client: reads dbsync_tables
SELECT count(*)
 FROM dbsync_tables t JOIN SYS.SYSFKEY f
 ON ( f.foreign_table_id = t.tid )
go
-- sync client: reads dbsync_tables
SELECT f.foreign_table_id, f.foreign_index_id,
 f.primary_table_id, i.index_name
 FROM dbsync_tables t
 JOIN SYS.SYSFKEY f ON (f.foreign_table_id = t.tid)
 LEFT OUTER JOIN SYS.SYSIDX i
 ON (f.foreign_table_id = i.table_id AND
 f.foreign_index_id = i.index_id )
 ORDER BY t.tid, f.foreign_index_id
go
-- sync client: reads SYS.SYSSYNCSCRIPT
SELECT count(*)
 FROM SYS.SYSSYNCSCRIPT
go
-- sync client: reads SYS.SYSSYNCSCRIPT
SELECT p.publication_id, t.table_id, s.type,
 u.user_name, pr.proc_name
 FROM SYS.SYSSYNCSCRIPT s
 JOIN ( SYS.SYSPROCEDURE pr KEY JOIN SYS.SYSUSER u )
 ON ( pr.object_id = s.proc_object_id )
 JOIN SYS.SYSTAB t
 ON ( t.object_id = s.table_object_id )
 JOIN SYS.SYSPUBLICATION p
 ON ( p.object_id = s.pub_object_id )
 ORDER BY p.publication_id, t.table_id, s.type
go
-- sync client: calls dbo.ty_conn_set_status
call dbo.ty_conn_set_status( :newStatus, 'Y' )
go
-- sync client: variable tzap
create variable tzap varchar(128)
go
-- sync client: variable kzap
create variable kzap varchar(128)
go
-- sync client: calls ty_check_commit
call ty_check_commit( tzap, kzap )
go
-- sync client: reads tzap
select tzap, kzap from SYS.DUMMY
go
-- sync client: drops variable tzap
drop variable tzap
go
-- sync client: drops variable kzap
drop variable kzap
go
-- sync client: variable delStmt
CREATE VARIABLE delStmt LONG VARCHAR
go
-- sync client: builds a statement
SELECT ( SELECT 'delete from "' || user_name || '"."' || table_name          || '" from "' || user_name || '"."' || table_name 	 || '" ft where not exists ('   FROM SYS.SYSTAB JOIN SYS.SYSUSER   WHERE table_id = :? ) || ( SELECT ' select 1 from "'         || user_name || '"."' || table_name || '" pt where  '   FROM SYS.SYSTAB JOIN SYS.SYSUSER   WHERE table_id = :? ) || ( SELECT list( '( ft."' || scf.column_name || '" = ' || 'pt."' || scp.column_name || '" )',   '  and  ' ) || '  )  and  (  '|| list( 'ft."' || scf.column_name || '" is not null',          '  and  ' ) || '  ) '   FROM SYS.SYSFKEY fk JOIN SYS.SYSIDX idxf        ON( fk.foreign_table_id = idxf.table_id            AND fk.foreign_index_id = idxf.index_id            AND idxf.index_category=2 )       JOIN SYS.SYSIDXCOL icf          ON( idxf.table_id = icf.table_id              AND idxf.index_id = icf.index_id )        JOIN SYS.SYSTABCOL scf          ON( icf.column_id = scf.column_id              AND icf.table_id = scf.table_id )        JOIN SYS.SYSTABCOL scp          ON( icf.primary_column_id = scp.column_id              AND fk.primary_table_id = scp.table_id )   WHERE idxf.index_name = :?         AND fk.foreign_table_id = :? ) INTO delStmt
go
-- sync client: computed value
SELECT BYTE_LENGTH( delStmt )
go
-- sync client: reads delStmt
SELECT delStmt
go
-- sync client: runs the built delete
begin execute immediate delStmt end
go
-- sync client: drops variable delStmt
DROP VARIABLE delStmt
go
-- sync client: reads SYS.SYSTAB
SELECT t.table_id, fk.primary_table_id
 FROM SYS.SYSTAB t LEFT OUTER JOIN SYS.SYSFKEY fk
 ON t.table_id = fk.foreign_table_id
 WHERE t.creator <> 0
 AND t.table_type_str <> 'VIEW'
 AND NOT t.table_name IN (SELECT name FROM excludeobject
 WHERE type = 'u' OR type = 'e')
 ORDER BY t.table_id
go
-- sync client: fills dbo.synchronize_results
INSERT INTO dbo.synchronize_results
 ( conn_id, result_type )
 VALUES ( :asr_connid, :asr_opcode )
go
-- sync client: computed value
SELECT @@identity
go
-- sync client: fills dbo.synchronize_parameters
INSERT INTO dbo.synchronize_parameters
 ( row_id, parm_id, parm_message )
 VALUES ( :asep_rowId, :asep_parmId, :asep_val )
go
-- sync client: reads sp_displayroles
SELECT count( * )
 FROM sp_displayroles( :au_new_uid, 'expand_down' )
 WHERE ( role_name = :au_old_uid AND grant_type <> 'ADMIN ONLY' )
 OR ( role_name = 'SYS_AUTH_DBA_ROLE' AND grant_type <> 'ADMIN ONLY' )
 OR :au_old_uid = :au_new_uid
go
-- unload: long value variable (text)
CREATE VARIABLE V__2 LONG VARCHAR
go
-- unload: long value variable (binary)
CREATE VARIABLE B__3 LONG BINARY
go
-- unload: long value variable (national text)
CREATE VARIABLE N__4 LONG NVARCHAR
go
-- unload: long value piece
SET V__2 = V__2 || :?
go
-- unload: long value variable dropped
DROP VARIABLE V__2
go
-- statement helpers: flagger level probe
SELECT 1 FROM SYS.SYSOPTIONS WHERE lower("option") = 'sql_flagger_error_level' and user_name = 'PUBLIC'
go
-- hook probe: hook procedures of a tool
INSERT INTO tmpSyncHooks SELECT su.user_name, su.user_type, sp.proc_name  FROM SYS.SYSPROCEDURE sp JOIN SYS.SYSUSER su ON sp.creator = su.user_id WHERE lcase( sp.proc_name ) LIKE 'sp_hook_dbquillan%'; 
go
-- backup: server-side backup, log renamed
BACKUP DATABASE DIRECTORY '/backups/db1' TRANSACTION LOG RENAME MATCH WITH CHECKPOINT LOG COPY ON EXISTING ERROR WITH COMMENT 'nightly' AUTO TUNE WRITERS ON WAIT BEFORE START WAIT AFTER END HISTORY ON 
go
-- backup: server-side backup, database files only
BACKUP DATABASE DIRECTORY '/backups/db1' DBFILE ONLY TRANSACTION LOG TRUNCATE WITH CHECKPOINT LOG AUTO HISTORY OFF 
go
-- log truncation: truncate without a copy
BACKUP DATABASE DIRECTORY '' TRANSACTION LOG ONLY TRANSACTION LOG TRUNCATE ON EXISTING ERROR 
go
-- validate: one table
VALIDATE TABLE "DBA"."sales"
go
-- validate: one table, express check, snapshot
VALIDATE TABLE "DBA"."sales" WITH EXPRESS CHECK WITH SNAPSHOT
go
-- validate: one index under a data lock
VALIDATE INDEX "DBA"."sales"."sales_pk" WITH DATA LOCK
go
-- create database: new database
CREATE DATABASE '/data/new.db' 
	LOG ON '/data/new.log' 
	MIRROR '/mirror/new.mlg' 
	CASE IGNORE 
	ACCENT RESPECT 
	PAGE SIZE 4096 
	COLLATION 'UCA' 
	NCHAR COLLATION 'UCA' 
	ENCODING 'UTF-8' 
	ENCRYPTED TABLE ON 
	KEY 'k3y''s' 
	ALGORITHM 'AES256' 
	KEY DERIVATION ITERATIONS 500000 
	DBA USER 'DBA' 
	DBA PASSWORD 'secret' 
	MINIMUM PASSWORD LENGTH 8 
	DATABASE SIZE 10 MB 
	BLANK PADDING ON 
	CHECKSUM ON 
	KORBIN OFF 
	STORE TYPE ROW 
	SYSTEM PROC AS DEFINER ON 

go
-- create database: without log, with a KX store
CREATE DATABASE '/data/kx.db' 
	LOG OFF 
	PAGE SIZE 8192 
	ENCRYPTED OFF 
	CHECKSUM OFF 
	KORBIN ON 
	ZEB COMPATIBLE 
	KX PATH '/data/kx.kxs' 
	KX SIZE 100 
	KX RESERVE 50 
	KX PAGE SIZE 131072 
	BLOCK SIZE 8192 
	MESSAGE PATH '/data/kx.msg' 
	TEMPORARY PATH '/tmp/kx.tmp' 
	TEMPORARY SIZE 20 
	TEMPORARY RESERVE 10 

go
-- upgrade: upgrade statement
ALTER DATABASE UPGRADE KORBIN ON SYSTEM PROC AS DEFINER OFF RESTART OFF 
go
-- upgrade: upgrade statement, restart allowed
ALTER DATABASE UPGRADE KORBIN OFF SYSTEM PROC AS DEFINER ON 
go
-- log translation / replication agent: row insert
INSERT INTO DBA.sales (id,name,qty)
VALUES (1,'a',3)
go
-- log translation / replication agent: row insert, wrapped column list
INSERT INTO "DBA"."order lines" (order_id,line_no,product_code,description,quantity,unit_price,
      discount)
VALUES (10,1,'P-1','it''s',2,9.50,NULL)
go
-- log translation / replication agent: row delete
DELETE FROM DBA.sales
 WHERE id=1
go
-- log translation / replication agent: row delete, table without primary key
DELETE FIRST FROM DBA.notes
 WHERE note='x'
   AND author IS NULL
go
-- log translation / replication agent: row update
UPDATE DBA.sales
   SET name='b',
       qty=4
 WHERE id=1
go
-- log translation / replication agent: row update with verify
UPDATE DBA.sales
   SET qty=4
VERIFY (qty)
VALUES (3)
 WHERE id=1
go
-- log translation / replication agent: row update with found values
UPDATE DBA.sales
   SET qty=4
 WHERE id=1
 FOUND (qty)
VALUES (3)
go
-- log translation / replication agent: row update of a table without primary key
UPDATE FIRST DBA.notes
   SET note='y'
 WHERE note='x'
go
-- log translation / replication agent: replicated procedure call
CALL DBA.set_price( p_id=1,p_price=9.50 )
go
-- log translation / replication agent: replicated procedure call with a null argument
CALL set_price( p_id=2,p_price=NULL )
go
-- log translation / replication agent: DDL commit mode
SET TEMPORARY OPTION AUTOCOMMIT_DDL = 'On'
go
-- log translation / replication agent: DDL commit mode
SET TEMPORARY OPTION AUTOCOMMIT_DDL = 'Off'
go
-- log translation / replication agent: Java class bytes
SET @byte_code = 0xcafebabe00000034
go
-- log translation / replication agent: Java class bytes continued
SET @byte_code = @byte_code || 0x000a000b
go
-- log translation / replication agent: Java jar installed from a variable
INSTALL JAVA NEW JAR 'tools' COMPONENT  FROM @byte_code
go
-- log translation / replication agent: Java class installed from bytes
INSTALL JAVA UPDATE FROM 0xcafebabe00000034
go
-- log translation / replication agent: internal synchronization procedure
call ty_sync_sub( 3, 'site1', 'SET PROGRESS', '1234' )
go
-- log translation / replication agent: internal synchronization procedure
call ty_sync( 3, 'site''s', 'SET LOG_SENT' )
go
-- log translation / replication agent: subscription: tables locked
LOCK TABLE DBA.sales IN SHARE MODE; LOCK TABLE DBA.regions IN SHARE MODE; 
go
-- log translation / replication agent: subscription: rows removed
DELETE FROM DBA.sales WHERE region <> 'x' AND ( 'east' = region )
go
-- log translation / replication agent: subscription: rows of an article
SELECT id, name, region FROM DBA.sales
go
-- log translation / replication agent: subscription: rows of an article by value
SELECT id, name, region FROM DBA.sales WHERE  ( 'east' IN (SELECT region FROM DBA.areas) )
go
-- log translation / replication agent: long value variable
CREATE VARIABLE n3 LONG BINARY
go
-- log translation / replication agent: long value variable
CREATE VARIABLE v2 LONG VARCHAR
go
-- log translation / replication agent: long value first part
SET n3 = 0x0102
go
-- log translation / replication agent: long value further part
SET n3 = n3 || 0x0304
go
-- log translation / replication agent: long text value part
SET v2 = v2 || 'it''s'
go
-- log translation / replication agent: row insert with a long value
INSERT INTO DBA.docs (id,body)
VALUES (1,v2)
go
-- log translation / replication agent: long value variable dropped
DROP VARIABLE v2
go
-- unload: connection variable
set @kx_extract_where_clause = 'region = ''east'''
go
-- unload: connection variable
set @kx_verbose = '1'
go
-- unload: tables to unload (new catalogue)
SELECT count(*) from ty_unload_data_with_mat WHERE sqlz_table = 1 
go
-- unload: tables to unload (older catalogue)
SELECT count(*) from ty_unload_data_with_mat 
go
-- unload: raw dbspace files
UPDATE kx_unload_dbspace_mappings set is_raw = 1 where file_id in ( 1, 3 )
go
-- unload: remote user reset
REMOTE RESET "site1"
go
-- unload: commit
COMMIT
go
-- reload: table row count (new catalogue)
select t.count from SYS.SYSTABLE t join SYS.SYSUSER u on t.creator=u.user_id where u.user_name='DBA' and t.table_name='sales'
go
-- reload: table row count (older catalogue)
select t.count from SYS.SYSTABLE t join  SYS.SYSUSERPERM u on t.creator=u.user_id where u.user_name='it''s' and t.table_name='sales'
go
-- unload data: table rows in key order
SELECT "id", "name" FROM "DBA"."sales" ORDER BY "id"
go
-- unload data: extracted rows for a remote user
SELECT "id", "region" FROM "DBA"."sales" WHERE ((region <> 'x') AND ( 'east' = region ) ) OR ( ( 'east' IN (SELECT area FROM DBA.areas) ) ) ORDER BY "id" FOR UPDATE
go
-- unload data: server-side unload
UNLOAD TABLE "DBA"."sales" TO '/data/unload/734.dat' FORMAT TEXT ORDER ON QUOTES ON ESCAPES ON DELIMITED BY ',' ENCODING 'UTF-8'
go
-- unload data: server-side unload of an extraction
UNLOAD SELECT "id", "name" FROM "DBA"."sales" ORDER BY "id" TO '/data/unload/734.dat' FORMAT ASCII ORDER OFF QUOTES ON ESCAPES ON DELIMITED BY ',' 	ESCAPE CHARACTER '!'
COMPRESSED ENCRYPTED KEY 'k3y' ALGORITHM 'AES256' 
go
-- reload data load: load a data file
LOAD TABLE "DBA"."sales" 
	FROM '/data/unload/734.dat'
	FORMAT 'TEXT' QUOTES ON
	ORDER OFF ESCAPES ON
	CHECK CONSTRAINTS OFF COMPUTES OFF
	STRIP OFF DELIMITED BY ','
	WITH CHECKPOINT OFF
	ENCODING 'UTF-8'
go
-- reload data load: load a synchronization table
LOAD TABLE "dbo"."vz_user" 
	FROM '/data/unload/801.dat'
	DEFAULTS ON
	FORMAT 'TEXT' QUOTES ON
	ORDER ON ESCAPES ON
	ESCAPE CHARACTER '!'
	CHECK CONSTRAINTS OFF COMPUTES OFF
	STRIP OFF DELIMITED BY ','
	ENCODING 'windows-1252'
go
-- replication agent: sent offsets recorded
REMOTE SENT "site1" 123456 CONFIRM 120000
go
-- replication agent: commit
COMMIT
go
-- replication agent: received offset recorded
REMOTE RECEIVED "site1" 123456
go
-- replication agent: received confirmation recorded
REMOTE RECEIVED "site1" CONFIRM 123456
go
-- replication agent: received without an offset
REMOTE RECEIVED "site1"
go
-- replication agent: resend requested
REMOTE RESEND "site1" 100000
go
-- replication agent: resend requested
REMOTE RESEND "site1"
go
-- replication agent: rereceive requested
REMOTE RERECEIVE "site1"
go
-- replication agent: applying for a remote user
REMOTE USER "Field"
go
-- replication agent: subscription started
START SUBSCRIPTION TO DBA.pub1('east') FOR "site1","site2"
go
-- replication agent: subscription started
START SUBSCRIPTION TO DBA.pub1 FOR "site1"
go
-- replication agent: link option written
SET REMOTE "FILE" OPTION "directory" = '/msgs/it''s'
go
-- replication agent: error procedure
CALL DBA.repl_error ( ? )
go
-- replication agent: connection options
SET TEMPORARY OPTION delayed_commits = 'off'
go
-- replication agent: connection options
SET TEMPORARY OPTION quoted_identifier = 'on'
go
-- replication agent: connection options
SET TEMPORARY OPTION wait_for_commit = 'on'
go
-- replication agent: connection options
SET TEMPORARY OPTION chained = 'on'
go
-- replication agent: connection options
SET TEMPORARY OPTION delayed_commit_timeout = '500'
go
-- replication agent: connection options
SET TEMPORARY OPTION tsql_hex_constant = 'on'
go
-- replication agent: row stream long column
CREATE VARIABLE B__1 LONG BINARY
go
-- replication agent: row stream long column emptied
SET B__1 = NULL
go
-- replication agent: row stream long column piece
SET B__1 = B__1 || ? 
go
-- replication agent: row stream long column dropped
DROP VARIABLE B__1
go
-- replication agent: rollback after a deadlock
ROLLBACK
go
-- sync client: table locked for the upload
LOCK TABLE "DBA"."sales" WITH HOLD IN SHARE MODE;
go
-- sync client: table locked for the upload
LOCK TABLE "DBA"."it""s" WITH HOLD IN EXCLUSIVE MODE;
go
-- sync client: script versions of the subscriptions
SELECT sync_id, script_version FROM SYS.SYSSYNC WHERE sync_id in ( 1,2,7 );
go
-- sync client: long value variable emptied
set __V_DBSYNC_0000002a_0 = ''
go
-- sync client: long value piece
set __V_DBSYNC_0000002a_0 = __V_DBSYNC_0000002a_0 || ?
go
-- sync client: long value variable
create variable __V_DBSYNC_0000002a_0 long binary
go
-- sync client: long value variable (long varbit)
create variable __V_DBSYNC_0000002a_1 long varchar
go
-- sync client: long value variable dropped
drop variable __V_DBSYNC_0000002a_0
go
-- sync client: download row insert
insert into "DBA"."sales" ("id", "name", "qty") on existing update  values(?,?,?)
go
-- sync client: download row delete
delete "DBA"."sales" where "id" = ? and "region" = ?
go
-- sync client: download delete of all rows
delete "DBA"."sales"
go
