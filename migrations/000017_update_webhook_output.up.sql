UPDATE webhook SET output = 'flow' WHERE output IN ('first', 'last', 'all');
