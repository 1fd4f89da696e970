UPDATE webhook SET output = 'last' WHERE output = 'flow';
