// filled in by the toolkit work
