DROP TABLE IF EXISTS flow_active;
