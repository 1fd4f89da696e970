DROP TABLE IF EXISTS flow_archive;
