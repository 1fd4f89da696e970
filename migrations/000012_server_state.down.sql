DROP TABLE IF EXISTS server_state;
