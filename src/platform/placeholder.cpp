// The platform layer grows here.
