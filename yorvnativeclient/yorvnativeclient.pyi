"""Fast native client for the Yorv object storage service."""
